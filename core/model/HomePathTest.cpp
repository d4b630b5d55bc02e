/*
 * Runs one table of path and home pairs through HomePath::abbreviated and HomePath::below. Each
 * row gives the expected text once, and the answer expected from below is derived from that same
 * text, so the two functions cannot drift apart unnoticed. The expectations do not stop the loop,
 * and a failing row is named by its label.
 */
#include "core/model/HomePath.h"

#include <gtest/gtest.h>

namespace hushwarden {
namespace {

TEST(HomePath, WritesAPathUnderTheHomeAsTilde) {
    const struct {
        const char* what;
        std::string path;
        std::string home;
        std::string shown;
    } cases[] = {
        {"the home itself", "/home/a", "/home/a", "~"},
        {"inside the home", "/home/a/x", "/home/a", "~/x"},
        {"deeper, separators kept as written", "/home/a/x//y/", "/home/a", "~/x//y/"},
        {"the home with a separator after it", "/home/a/", "/home/a", "~/"},
        {"a name that only starts like the home", "/home/ab", "/home/a", "/home/ab"},
        {"a name that only starts like the home, deeper", "/home/ab/x", "/home/a", "/home/ab/x"},
        {"a home above the path", "/home", "/home/a", "/home"},
        {"outside the home", "/srv/a", "/home/a", "/srv/a"},
        {"a home ending in a separator, itself", "/home/a", "/home/a/", "~"},
        {"a home ending in separators, inside", "/home/a/x", "/home/a//", "~/x"},
        {"a home ending in a separator, a name starting like it", "/home/ab", "/home/a/", "/home/ab"},
        {"the root as home", "/home/a", "/", "/home/a"},
        {"the root as home, written twice", "/x", "//", "/x"},
        {"the root as home and path", "/", "/", "/"},
        {"no home", "/home/a", "", "/home/a"},
        {"no home, a relative path", "a/x", "", "a/x"},
        {"a relative home", "a/x", "a", "a/x"},
        {"a relative path under an absolute home's name", "home/a/x", "/home/a", "home/a/x"},
        {"an empty path", "", "/home/a", ""},
        {"bytes that are no UTF-8 are compared as bytes", "/home/\xff/x", "/home/\xff", "~/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HomePath::abbreviated(c.path, c.home), c.shown) << c.what;
        // The rest below the home is what follows the "~" exactly, and nothing where it is not.
        const auto rest = HomePath::below(c.path, c.home);
        // A leading "~" in the expected text stands for "under the home". This works because no
        // path in the table starts with "~" itself; such a path outside the home would come back
        // unchanged and upset the check.
        EXPECT_EQ(rest.has_value(), c.shown.starts_with('~')) << c.what;
        if (rest) {
            // The rest is a view into c.path, so it is copied into a string before "~" can be put
            // in front.
            EXPECT_EQ("~" + std::string(*rest), c.shown) << c.what;
        }
    }
}

}  // namespace
}  // namespace hushwarden
