#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>

#include "app/shell/ShellPresenters.h"
#include "platform/desktop/DesktopKeyboard.h"

class QWidget;

namespace hushwarden {

class ShellModel;

// Gives the window and the keyboard back once a change the command-line tool asked for has
// ended, as a shell's password prompt does: the change brings the window forward for its
// sheet, and afterwards the keyboard is the terminal's again and a window that was closed is
// closed again (a minimized one minimized again). The keyboard goes back as soon as the
// change's password prompt takes the password's Return, before the password is checked, so
// that what the person types right after that Return reaches the terminal. A sheet of the
// person's own that was open when the change began stays as it was, draft and all, and gives
// the keyboard back like any window; one the person opened while the change ran keeps the
// window theirs.
class CommandLineChangeWindow final : public QObject {
    Q_OBJECT

public:
    static constexpr int checkAgainAfterMilliseconds = 250;

    // `window` gives the management window when there is one; `keyboard` may be null.
    CommandLineChangeWindow(ShellModel& model, std::function<QWidget*()> window,
                            std::unique_ptr<DesktopKeyboard> keyboard, QObject* parent = nullptr);
    ~CommandLineChangeWindow() override;

    // The password prompt, which holds the keyboard, has taken its answer or is about to close:
    // during a change the keyboard goes back now, if the change took it.
    void promptDoneWithKeyboard();

private:
    void changed();
    void began();
    void ended();
    void returnKeyboard();
    // One of the application's windows holds the keyboard, or none of the desktop's does.
    [[nodiscard]] bool holdsKeyboard() const;
    // What the change leaves of the window and the keyboard if it ended now.
    [[nodiscard]] WindowAfterCommandLineChange judge(const QWidget* window) const;

    ShellModel& model_;
    std::function<QWidget*()> window_;
    std::unique_ptr<DesktopKeyboard> keyboard_;
    bool inProgress_ = false;
    WindowBeforeCommandLineChange before_;
    // The person's own sheet on top of the window when the change began, if any.
    QPointer<QWidget> sheetBefore_;
    // The desktop's window that held the keyboard when the change began.
    std::optional<std::uint64_t> keyboardBefore_;
    // The change whose keyboard the delayed check may still hand back.
    std::uint64_t generation_ = 0;
};

}  // namespace hushwarden
