/*
 * Checks that window role texts and identifiers are exact, that the focus policy picks the first
 * fitting window from a list, and that a newer focus request makes an older one stale, even past
 * the counter's largest value.
 */
#include "app/modelrules/WindowRoles.h"

#include <limits>

#include <gtest/gtest.h>

namespace hushwarden {
namespace {

TEST(AppWindowRole, RawValuesAndIdentifiers) {
    EXPECT_EQ(windowIdentifier(AppWindowRole::management), "com.hushwarden.window.management");
    EXPECT_EQ(windowIdentifier(AppWindowRole::settings), "com.hushwarden.window.settings");
    EXPECT_EQ(appWindowRoleFromRawValue("settings"), AppWindowRole::settings);
    EXPECT_FALSE(appWindowRoleFromRawValue("Management").has_value());
    EXPECT_FALSE(appWindowRoleFromRawValue("com.hushwarden.window.management").has_value());
}

TEST(AppWindowFocusPolicy, ChoosesTheFirstRealVisibleWindowOfTheRole) {
    const std::string management = windowIdentifier(AppWindowRole::management);
    // Rows 0 to 3 each miss one thing the management search needs: an identifier, not being a
    // sheet, being visible, and the right role. Rows 4 and 5 both fit, so the expected 4 shows
    // that the first one wins.
    const std::vector<AppWindowFocusCandidate> windows = {
        {std::nullopt, true, true, false},                 // no identifier
        {management, true, true, true},                    // a sheet
        {management, true, false, false},                  // hidden
        {windowIdentifier(AppWindowRole::settings), true, true, false},
        {management, true, true, false},
        {management, true, true, false},
    };
    EXPECT_EQ(AppWindowFocusPolicy::candidateIndex(AppWindowRole::management, windows), 4u);
    EXPECT_EQ(AppWindowFocusPolicy::candidateIndex(AppWindowRole::settings, windows), 3u);
    EXPECT_FALSE(AppWindowFocusPolicy::candidateIndex(AppWindowRole::settings, {{std::nullopt, true, true, false}}));
}

TEST(AppWindowFocusRequestGeneration, NewerRequestsCancelOlderRetriesAndWrap) {
    AppWindowFocusRequestGeneration generation;
    const auto first = generation.next();
    const auto second = generation.next();
    EXPECT_FALSE(generation.isCurrent(first));
    EXPECT_TRUE(generation.isCurrent(second));
    // Unsigned arithmetic is defined to wrap, so one step past the largest value gives 0.
    generation.current = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(generation.next(), 0u);
}

}  // namespace
}  // namespace hushwarden
