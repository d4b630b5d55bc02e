#include "app/shell/CommandLineChangeWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include "app/components/WindowSheet.h"
#include "app/shell/ShellModel.h"

namespace hushwarden {

namespace {

QWidget* topSheet(const QWidget* window) {
    return window != nullptr ? kit::WindowSheet::topSheet(*window) : nullptr;
}

}  // namespace

CommandLineChangeWindow::CommandLineChangeWindow(ShellModel& model, std::function<QWidget*()> window,
                                                 std::unique_ptr<DesktopKeyboard> keyboard, QObject* parent)
    : QObject(parent), model_(model), window_(std::move(window)), keyboard_(std::move(keyboard)) {
    connect(&model_, &ShellModel::commandLineChangeChanged, this, &CommandLineChangeWindow::changed);
    changed();
}

CommandLineChangeWindow::~CommandLineChangeWindow() = default;

void CommandLineChangeWindow::changed() {
    const bool inProgress = model_.isCommandLineChangeInProgress();
    if (inProgress == inProgress_) return;
    inProgress_ = inProgress;
    if (inProgress) {
        began();
    } else {
        // The pages answer the end of the sheet first; the window is judged once they have.
        QTimer::singleShot(0, this, [this] {
            if (!inProgress_) ended();
        });
    }
}

void CommandLineChangeWindow::began() {
    ++generation_;
    const QWidget* window = window_ ? window_() : nullptr;
    before_.open = window != nullptr && window->isVisible();
    before_.minimized = before_.open && window->isMinimized();
    sheetBefore_ = topSheet(window);
    keyboardBefore_ = keyboard_ ? keyboard_->activeWindow() : std::nullopt;
    before_.hadKeyboard = keyboardBefore_ ? isApplicationWindow(*keyboardBefore_) : QApplication::activeWindow() != nullptr;
}

bool CommandLineChangeWindow::holdsKeyboard() const {
    if (keyboard_) {
        if (const auto active = keyboard_->activeWindow()) return *active == 0 || isApplicationWindow(*active);
    }
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

WindowAfterCommandLineChange CommandLineChangeWindow::judge(const QWidget* window) const {
    const bool openNow = window != nullptr && window->isVisible();
    // The change's own sheet is gone by the time its prompt asks: the top sheet is the
    // person's, and counts only if it is not the one the change found.
    QWidget* sheet = openNow ? topSheet(window) : nullptr;
    return windowAfterCommandLineChange(before_, openNow, holdsKeyboard(), sheet != nullptr && sheet != sheetBefore_);
}

void CommandLineChangeWindow::promptDoneWithKeyboard() {
    if (inProgress_ && judge(window_ ? window_() : nullptr).returnKeyboard) returnKeyboard();
}

void CommandLineChangeWindow::ended() {
    QWidget* window = window_ ? window_() : nullptr;
    const WindowAfterCommandLineChange after = judge(window);
    if (after.returnKeyboard) {
        returnKeyboard();
        // The prompt's window may close only now, and the window manager then hands the
        // keyboard to the window it came from: it is handed back once more.
        QTimer::singleShot(checkAgainAfterMilliseconds, this, [this, generation = generation_] {
            if (generation == generation_ && !inProgress_ && holdsKeyboard()) returnKeyboard();
        });
    }
    if (after.close) window->close();
    if (after.minimize) window->showMinimized();
}

void CommandLineChangeWindow::returnKeyboard() {
    if (keyboard_ && keyboardBefore_ && *keyboardBefore_ != 0 && !isApplicationWindow(*keyboardBefore_)) {
        keyboard_->activate(*keyboardBefore_);
    }
}

}  // namespace hushwarden
