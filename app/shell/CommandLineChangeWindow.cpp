#include "app/shell/CommandLineChangeWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "app/components/WindowSheet.h"
#include "app/shell/ShellModel.h"

namespace hushwarden {

namespace {

// One of the application's own windows (the management window, a dialog, the prompt).
bool isApplicationWindow(std::uint64_t id) {
    for (QWindow* window : QGuiApplication::allWindows()) {
        if (window->handle() != nullptr && window->winId() == id) return true;
    }
    return false;
}

// The sheet the command-line change itself shows goes with its prompt; any other is one the
// person opened.
bool ownSheetUp(const QWidget& window) {
    const kit::WindowSheet* sheet = kit::WindowSheet::topSheet(window);
    return sheet != nullptr &&
           (sheet->content() == nullptr ||
            sheet->content()->objectName() != QLatin1String("hushwarden.command-line.sheet"));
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
        QTimer::singleShot(0, this, [this, generation = generation_] {
            if (generation == generation_ && !inProgress_) ended();
        });
    }
}

void CommandLineChangeWindow::began() {
    ++generation_;
    const QWidget* window = window_ ? window_() : nullptr;
    before_.open = window != nullptr && window->isVisible();
    before_.minimized = before_.open && window->isMinimized();
    keyboardBefore_ = keyboard_ ? keyboard_->activeWindow() : std::nullopt;
    before_.hadKeyboard = keyboardBefore_ ? isApplicationWindow(*keyboardBefore_) : QApplication::activeWindow() != nullptr;
}

bool CommandLineChangeWindow::holdsKeyboard() const {
    if (keyboard_) {
        if (const auto active = keyboard_->activeWindow()) return *active == 0 || isApplicationWindow(*active);
    }
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void CommandLineChangeWindow::ended() {
    QWidget* window = window_ ? window_() : nullptr;
    const bool openNow = window != nullptr && window->isVisible();
    const WindowAfterCommandLineChange after = windowAfterCommandLineChange(
        before_, openNow, holdsKeyboard(), openNow && ownSheetUp(*window));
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
