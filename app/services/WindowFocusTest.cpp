/*
 * Checks the focus retries without a desktop or a clock: a scripted window system records which
 * windows were raised and keeps delayed work in a queue that the tests run one turn at a time.
 * Between turns a test changes the window list, or whether the focus is handed over, to stand for
 * a desktop that is late. The first attempt runs inside the request itself, so the queue holds
 * retries only.
 */
#include "app/services/WindowFocus.h"

#include <deque>

#include <gtest/gtest.h>

namespace hushwarden {
namespace {

// A window list that changes between attempts, and a main queue run by hand.
class ScriptedWindows final : public AppWindowSystem {
public:
    std::vector<AppWindowFocusCandidate> windows() override { return list; }
    void activateApplication() override { ++activations; }
    // Records the attempt even when the focus is not handed over: fronted tells what was tried,
    // keyIndex what got the keyboard.
    void makeKeyAndOrderFront(std::size_t index) override {
        fronted.push_back(index);
        if (acceptsFocus) keyIndex = index;
    }
    bool isApplicationActive() override { return active; }
    // An empty keyIndex equals no index, so this is false until a window has accepted the focus.
    bool holdsKeyboardFocus(std::size_t index) override { return keyIndex == index; }
    void runAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        EXPECT_EQ(delay, std::chrono::milliseconds(50));
        queue.push_back(std::move(work));
    }
    // Runs one turn of the main queue.
    bool runOne() {
        if (queue.empty()) return false;
        auto work = std::move(queue.front());
        // Leaves the queue before it runs, as the work may push the next retry onto the same
        // queue.
        queue.pop_front();
        work();
        return true;
    }

    std::vector<AppWindowFocusCandidate> list;
    std::vector<std::size_t> fronted;
    std::optional<std::size_t> keyIndex;
    bool acceptsFocus = true;
    bool active = true;
    int activations = 0;
    std::deque<std::function<void()>> queue;
};

AppWindowFocusCandidate window(AppWindowRole role, bool visible = true, bool sheet = false) {
    return {windowIdentifier(role), true, visible, sheet};
}

TEST(WindowFocus, FocusesAtOnceWhenTheWindowIsThere) {
    ScriptedWindows system;
    system.list = {window(AppWindowRole::management), window(AppWindowRole::settings)};
    WindowFocus focus(system);
    focus.requestAppWindowFocus(AppWindowRole::settings);
    EXPECT_EQ(system.fronted, std::vector<std::size_t>{1});
    EXPECT_TRUE(system.queue.empty());
}

TEST(WindowFocus, AWindowShownWithinTheAttemptsIsFocusedOneShownLaterIsNot) {
    ScriptedWindows system;
    WindowFocus focus(system);
    focus.requestAppWindowFocus(AppWindowRole::settings);
    // These two turns are attempts two and three, both without a window; the fourth finds it.
    ASSERT_TRUE(system.runOne());
    ASSERT_TRUE(system.runOne());
    system.list = {window(AppWindowRole::settings)};
    ASSERT_TRUE(system.runOne());
    EXPECT_EQ(system.fronted, std::vector<std::size_t>{0});
    EXPECT_FALSE(system.runOne()) << "done once key";

    ScriptedWindows late;
    WindowFocus lateFocus(late);
    lateFocus.requestAppWindowFocus(AppWindowRole::settings);
    // The request made the first attempt itself, so six attempts leave five turns to count.
    int turns = 0;
    while (late.runOne()) ++turns;
    EXPECT_EQ(turns, 5) << "six attempts in all, 50 ms apart";
    late.list = {window(AppWindowRole::settings)};
    EXPECT_FALSE(late.runOne());
    EXPECT_TRUE(late.fronted.empty());
}

TEST(WindowFocus, ANewerRequestStopsTheRetriesOfAnOlderOne) {
    ScriptedWindows system;
    system.acceptsFocus = false;  // the desktop hands the focus over late
    system.list = {window(AppWindowRole::management), window(AppWindowRole::settings)};
    WindowFocus focus(system);
    focus.requestAppWindowFocus(AppWindowRole::management);
    focus.requestAppWindowFocus(AppWindowRole::settings);
    // Forgets the two first attempts, so that only the retries count. The older one, first in the
    // queue, returns at the generation check and queues nothing.
    system.fronted.clear();
    system.acceptsFocus = true;
    while (system.runOne()) {
    }
    EXPECT_EQ(system.fronted, std::vector<std::size_t>{1}) << "only the settings window";
    EXPECT_EQ(focus.currentGeneration(), 2u);
}

TEST(WindowFocus, ARetryLeftWhenTheFocusGoesDoesNothing) {
    ScriptedWindows system;
    system.acceptsFocus = false;
    system.list = {window(AppWindowRole::management)};
    {
        WindowFocus focus(system);
        focus.requestAppWindowFocus(AppWindowRole::management);
    }
    system.fronted.clear();
    system.acceptsFocus = true;
    // The queued work outlives the focus and still runs, hence true, but returns at its expired
    // weak pointer.
    EXPECT_TRUE(system.runOne());
    EXPECT_TRUE(system.fronted.empty()) << "a retry ran for a focus that had gone";
}

TEST(WindowFocus, MinimizedSheetsAndForeignWindowsAreNeverChosen) {
    ScriptedWindows system;
    // One entry for each reason to be passed over: not visible, a sheet, no identifier, an
    // identifier of no known role.
    system.list = {window(AppWindowRole::settings, /*visible=*/false), window(AppWindowRole::settings, true, true),
                   {std::nullopt, true, true, false}, {"com.hushwarden.window.other", true, true, false}};
    WindowFocus focus(system);
    focus.requestAppWindowFocus(AppWindowRole::settings);
    while (system.runOne()) {
    }
    EXPECT_TRUE(system.fronted.empty());
}

TEST(WindowFocus, AnInactiveApplicationIsTriedAgain) {
    ScriptedWindows system;
    system.active = false;
    system.list = {window(AppWindowRole::management)};
    WindowFocus focus(system);
    focus.requestAppWindowFocus(AppWindowRole::management);
    system.active = true;
    ASSERT_TRUE(system.runOne());
    // The first attempt gave window 0 the keyboard but failed because the application was
    // inactive; the second raises it again and ends the retries.
    EXPECT_EQ(system.fronted.size(), 2u);
    EXPECT_FALSE(system.runOne());
}

}  // namespace
}  // namespace hushwarden
