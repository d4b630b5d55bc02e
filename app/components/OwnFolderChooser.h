#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include "platform/base/UniqueFd.h"

class QFileDialog;

namespace hushwarden {

// Qt's folder dialog, where no desktop chooser answers, shown by a copy of this program of its
// own, as the desktop's chooser runs: the dialog looks at every folder it lists or is typed
// on its own window's thread, and one on a share that stopped answering holds that thread
// for good. It then holds only the copy; this process waits for its answer on the event loop.
//
// The copy says it is alive every quarter second. One silent for longer than its limit is
// said to have stopped responding, in an alert over the parent whenever the application has
// the keyboard, whose Close ends the choice: the copy is killed and left behind, never waited
// for, and reaped whenever it ends. A copy still open as this object goes is let go the same
// way, so a Quit never waits for it. Whatever the copy waits in, its hold on the display ends
// with its answer or as it is let go: it leaves the display itself before it answers, and on
// X11 the display server is asked to end the connection of one let go. An application that
// ends without letting it go (killed, crashed) is seen to end by the copy on a thread of its
// own, which leaves the display then, as it does at a SIGTERM.
class OwnFolderChooser final : public QObject {
    Q_OBJECT

public:
    // argv[0] and process name of the copy, which main() looks for; no longer than the 15
    // characters the kernel keeps of a process name, so that ps -e, top and pgrep -x show it whole.
    static constexpr const char* programName = "hushwarden-pick";
    // The copy's request: title, accept label, start folder, parent window, appearance.
    static constexpr int programArguments = 6;
    // The program the copies are started from; none set (as in tests of a single widget):
    // available() is false and the pickers show Qt's dialog in their own process.
    static void setProgram(std::string program);
    [[nodiscard]] static bool available();
    // What the person is told of a chooser not opened for tooManyWaiting.
    [[nodiscard]] static QString tooManyWaitingText();
    // The title of the alert that says so: the chooser's own is for the chooser.
    [[nodiscard]] static QString tooManyWaitingTitle();

    enum class Outcome {
        chosen,
        cancelled,
        // The person closed it at the alert that it stopped responding.
        closed,
        // The copy could not be started, or ended without an answer.
        failed,
        // Not started: as many copies as the folder looks keep stuck (StuckWorkers::limit) are
        // still waiting in shares that stopped answering.
        tooManyWaiting,
    };
    Q_ENUM(Outcome)

    struct Request {
        QString title;
        QString acceptLabel;
        QString startFolder;
    };

    explicit OwnFolderChooser(QObject* parent = nullptr);
    ~OwnFolderChooser() override;

    // Starts the copy over `parent`'s window; finished follows exactly once, after this call.
    void open(QWidget* parent, const Request& request);
    // Lets a copy still open go without an answer; finished does not follow.
    void abandon();
    // How long the copy may be silent before the alert (three seconds unless set).
    void setSilenceLimit(int milliseconds) { silence_.setInterval(milliseconds); }
    [[nodiscard]] QMessageBox* stuckAlert() const { return stuckAlert_.data(); }
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // The copy's side: shows the dialog for argv's request and answers on descriptor 3.
    static int serve(int argc, char** argv);

    // Qt's file list looks at a folder's entries one by one on a single thread of its own, and
    // one on a share that stopped answering holds it for good: the entries after it, and every
    // folder opened later, are never listed. Nothing in the dialog says so; this does, for the
    // shares mounted right inside the folder it starts in, each looked at once on a thread of
    // its own that may wait as long as the list's does: those that have not answered after a
    // moment are named in a note added to the dialog.
    static void noteSilentShares(QFileDialog& dialog, const QString& startFolder);

signals:
    // `folder` is set only for chosen.
    void finished(hushwarden::OwnFolderChooser::Outcome outcome, const QString& folder);

private:
    void readAnswer();
    void showStuck();
    void closeStuck();
    void finish(Outcome outcome, const QString& folder = {});
    // Kills the copy and hands it to the reaper, which waits for nothing.
    void letGo();

    QPointer<QWidget> parent_;
    pid_t pid_ = -1;
    UniqueFd answer_;
    UniqueFd pidfd_;
    QPointer<QSocketNotifier> reading_;
    std::string received_;
    // The copy's dialog window on an X11 display, once it said it; 0 until then and elsewhere.
    std::uint64_t displayWindow_ = 0;
    QTimer silence_;
    bool silent_ = false;
    QPointer<QMessageBox> stuckAlert_;
    bool finished_ = false;
};

}  // namespace hushwarden
