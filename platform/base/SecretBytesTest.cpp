/*
 * Checks the secret buffer by its visible results: content after copying, growing and moving, and
 * the text printed for it. The wiping allocator is tried only as a string's allocator.
 */
#include "platform/base/SecretBytes.h"
#include "platform/base/WipingAllocator.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace hushwarden {
namespace {

TEST(SecretBytes, CopiesAppendsAndComparesByContent) {
    SecretBytes a = SecretBytes::copyOf(std::string_view("abc"));
    a.append(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>("de"), 2));
    EXPECT_EQ(a.exposeText(), "abcde");
    EXPECT_EQ(a, SecretBytes::copyOf(std::string_view("abcde")));
    EXPECT_FALSE(a == SecretBytes::copyOf(std::string_view("abcdf")));
    EXPECT_FALSE(a == SecretBytes::copyOf(std::string_view("abcd")));
    // Both hold a null pointer and size 0, and equality answers from the sizes without reading
    // bytes.
    EXPECT_EQ(SecretBytes(), SecretBytes(0));

    SecretBytes moved = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_EQ(moved.clone(), moved);
}

TEST(SecretBytes, PrintsOnlyItsSize) {
    std::ostringstream out;
    PrintTo(SecretBytes::copyOf(std::string_view("hunter2")), &out);
    EXPECT_EQ(out.str(), "7 secret bytes");
}

TEST(WipingAllocator, WorksAsAStringAllocator) {
    WipingString s("value that grows ");
    // Ten appends of 10 characters outgrow the first block, so old blocks pass through deallocate.
    for (int i = 0; i < 10; ++i) s += "and grows ";
    EXPECT_EQ(s.substr(0, 5), "value");
}

}  // namespace
}  // namespace hushwarden
