#include "app/components/OwnFolderChooser.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

#include "app/components/DesktopParentWindow.h"
#include "app/components/KitEnvironment.h"
#include "app/components/KitStyle.h"
#include "app/components/OwnFolderDialog.h"
#include "core/model/DisplayedPath.h"
#include "platform/desktop/DisplayClients.h"
#include "platform/process/StuckWorkers.h"

extern char** environ;

namespace hushwarden {

namespace {

constexpr int kChannel = 3;
// The signal the copy gets as the application ends, as a SIGTERM asks any program to end.
constexpr int kStarterGone = SIGTERM;
constexpr int kBeatMilliseconds = 250;
constexpr int kSilenceMilliseconds = 3000;
// How long the window's thread may stop before the copy lets go of the keyboard and pointer.
constexpr int kGrabLetGoMilliseconds = 1000;
// How long a share in the start folder may take to answer before the dialog says it does not.
constexpr int kShareAnswerMilliseconds = 1500;
// A path longer than any the kernel takes is not an answer.
constexpr std::size_t kLongestAnswer = 64U * 1024U;

std::string& program() {
    static std::string path;
    return path;
}

// Waits for an ended copy on the event loop, told by its pidfd, and forgets it. Lives with the
// application object, which a Quit does not hold up for it.
class Reaper final : public QObject {
public:
    Reaper(pid_t pid, UniqueFd pidfd) : QObject(QCoreApplication::instance()), pid_(pid), pidfd_(std::move(pidfd)) {
        all().push_back(this);
        auto* notifier = new QSocketNotifier(pidfd_.get(), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
            if (reap()) notifier->setEnabled(false);
        });
    }
    ~Reaper() override { std::erase(all(), this); }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // The copies let go that have not ended: each waits in the kernel (in a share that stopped
    // answering) or is about to end. Those that ended are reaped now, whether or not the event
    // loop has run since.
    static int stillWaiting() {
        const std::vector<Reaper*> reapers = all();
        return static_cast<int>(std::count_if(reapers.begin(), reapers.end(), [](Reaper* r) { return !r->reap(); }));
    }

private:
    // Main thread only.
    static std::vector<Reaper*>& all() {
        static std::vector<Reaper*> reapers;
        return reapers;
    }
    bool reap() {
        if (!ended_) {
            if (::waitpid(pid_, nullptr, WNOHANG) == 0) return false;
            ended_ = true;
            deleteLater();
        }
        return true;
    }

    pid_t pid_;
    UniqueFd pidfd_;
    bool ended_ = false;
};

void writeAllOrLeave(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(kChannel, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The application has gone, and with it anything this copy could answer.
            leaveDisplay(kChannel);
            ::_exit(0);
        }
        done += static_cast<std::size_t>(n);
    }
}

// A mount point as the mount table writes it, with \ooo for a space, tab, newline or backslash.
std::string unescapedMountPath(const std::string& written) {
    std::string path;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '\\' && i + 3 < written.size() &&
            std::string_view("01234567").find(written[i + 1]) != std::string_view::npos) {
            path.push_back(static_cast<char>(std::stoi(written.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            path.push_back(written[i]);
        }
    }
    return path;
}

// The folders that are mounts of their own right inside `folder`, from this process's mount
// table, whose reading asks no file system anything.
std::vector<std::string> mountsInside(const std::string& folder) {
    std::vector<std::string> found;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, written;
        if (!(fields >> id >> parent >> device >> root >> written)) continue;
        const std::string point = unescapedMountPath(written);
        const std::size_t slash = point.rfind('/');
        if (slash == std::string::npos || slash + 1 == point.size()) continue;
        if ((slash == 0 ? std::string("/") : point.substr(0, slash)) != folder) continue;
        if (std::find(found.begin(), found.end(), point) == found.end()) found.push_back(point);
    }
    return found;
}

// What of this process's environment the copy gets: only what a toolkit program needs to show
// a window on this desktop in its language and look, named one by one. This process may have
// been started from a shell that was given released values, and a copy left waiting in a share
// would hold them until the share answers.
constexpr std::string_view kPassedOn[] = {
    // The display and the session.
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "DBUS_SESSION_BUS_ADDRESS",
    // Where the folders start, the desktop's files and the look.
    "HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CACHE_HOME", "XCURSOR_THEME",
    "XCURSOR_SIZE",
    // Language and typing.
    "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_COLLATE", "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "TZ", "XMODIFIERS",
    "QT_IM_MODULE",
    // The toolkit's own settings and where it is found.
    "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_PLUGIN_PATH", "QT_SCALE_FACTOR",
    "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING", "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_FONT_DPI",
    "QT_ACCESSIBILITY", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_STYLE_OVERRIDE", "LD_LIBRARY_PATH",
#if defined(__SANITIZE_ADDRESS__)
    // Read by a sanitized build's runtime as it starts, as this process's was.
    "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
#endif
};

std::vector<std::string> copyEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        if (std::find(std::begin(kPassedOn), std::end(kPassedOn), text.substr(0, equals)) != std::end(kPassedOn)) {
            entries.emplace_back(text);
        }
    }
    return entries;
}

QString environmentArgument(const kit::KitEnvironment& env) {
    return QStringList{env.dark() ? QStringLiteral("dark") : QStringLiteral("light"),
                       QString::number(env.reduceMotion ? 1 : 0), QString::number(env.reduceTransparency ? 1 : 0),
                       QString::number(env.increasedContrast ? 1 : 0), env.accent.name(QColor::HexRgb),
                       env.readableAccent.isValid() ? env.readableAccent.name(QColor::HexRgb) : QString()}
        .join(QLatin1Char(','));
}

kit::KitEnvironment environmentFrom(const QString& argument) {
    const QStringList parts = argument.split(QLatin1Char(','));
    kit::KitEnvironment env;
    if (parts.size() != 6) return env;
    env.scheme = parts[0] == QLatin1String("dark") ? kit::Scheme::dark : kit::Scheme::light;
    env.reduceMotion = parts[1] == QLatin1String("1");
    env.reduceTransparency = parts[2] == QLatin1String("1");
    env.increasedContrast = parts[3] == QLatin1String("1");
    if (const QColor accent(parts[4]); accent.isValid()) env.accent = accent;
    if (const QColor readable(parts[5]); readable.isValid()) env.readableAccent = readable;
    return env;
}

}  // namespace

static_assert(std::char_traits<char>::length(OwnFolderChooser::programName) <= 15);

void OwnFolderChooser::noteSilentShares(QFileDialog& dialog, const QString& startFolder) {
    struct Look {
        std::string path;
        std::atomic<bool> answered{false};
    };
    std::vector<std::shared_ptr<Look>> looks;
    for (std::string& path : mountsInside(QFile::encodeName(QDir::cleanPath(startFolder)).toStdString())) {
        auto look = std::make_shared<Look>();
        look->path = std::move(path);
        looks.push_back(look);
        std::thread([look] {
            struct stat status {};
            (void)::stat(look->path.c_str(), &status);
            look->answered = true;
        }).detach();
    }
    if (looks.empty()) return;
    QTimer::singleShot(kShareAnswerMilliseconds, &dialog, [&dialog, looks = std::move(looks)] {
        QStringList silent;
        const std::string home = QFile::encodeName(QDir::homePath()).toStdString();
        for (const std::shared_ptr<Look>& look : looks) {
            if (!look->answered) silent.push_back(QString::fromStdString(displayedPath(look->path, home)));
        }
        auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
        if (silent.isEmpty() || grid == nullptr) return;
        const QString text =
            silent.size() == 1
                ? OwnFolderChooser::tr("%1 does not answer, perhaps a share that stopped answering. Folders may be "
                                       "missing from the list while it does not answer; type the path of the folder to "
                                       "choose it.")
                : OwnFolderChooser::tr("%1 do not answer, perhaps shares that stopped answering. Folders may be "
                                       "missing from the list while they do not answer; type the path of the folder "
                                       "to choose it.");
        auto* note = new QLabel(text.arg(silent.join(QStringLiteral(", "))), &dialog);
        note->setObjectName(QStringLiteral("hushwarden.folder-chooser.silent-share"));
        note->setTextFormat(Qt::PlainText);
        note->setWordWrap(true);
        grid->addWidget(note, grid->rowCount(), 0, 1, -1);
    });
}

void OwnFolderChooser::setProgram(std::string path) { program() = std::move(path); }

bool OwnFolderChooser::available() { return !program().empty(); }

QString OwnFolderChooser::tooManyWaitingText() {
    return tr("Hushwarden's folder chooser did not open: %1 choosers it opened before are still waiting in shares "
              "that stopped answering. Try again once those shares answer.")
        .arg(StuckWorkers::limit);
}

QString OwnFolderChooser::tooManyWaitingTitle() { return tr("Folder Chooser Not Opened"); }

OwnFolderChooser::OwnFolderChooser(QObject* parent) : QObject(parent) {
    silence_.setSingleShot(true);
    silence_.setInterval(kSilenceMilliseconds);
    connect(&silence_, &QTimer::timeout, this, [this] {
        silent_ = true;
        showStuck();
    });
    // The person came back to the window while the chooser still says nothing.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && silent_) showStuck();
    });
}

OwnFolderChooser::~OwnFolderChooser() {
    finished_ = true;
    closeStuck();
    letGo();
}

void OwnFolderChooser::open(QWidget* parent, const Request& request) {
    parent_ = parent;
    const QString window = kit::desktopParentWindow(parent);
    QRect over;
    if (parent != nullptr) over = parent->window()->frameGeometry();
    std::vector<std::string> arguments{
        programName,
        request.title.toStdString(),
        request.acceptLabel.toStdString(),
        QFile::encodeName(request.startFolder).toStdString(),
        window.startsWith(QLatin1String("x11:")) ? window.mid(4).toStdString() : std::string(),
        QStringLiteral("%1,%2,%3,%4;%5")
            .arg(over.x())
            .arg(over.y())
            .arg(over.width())
            .arg(over.height())
            .arg(environmentArgument(kit::kitEnvironment(parent)))
            .toStdString(),
    };
    static_assert(programArguments == 6);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = copyEnvironment();
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string path = program();

    // Each copy left waiting in a share holds a process and its memory until the share answers,
    // and every chooser opened in a folder beside a silent share is left so: as many as the
    // folder looks keep in one share, and then none until one of them ends.
    if (static_cast<std::size_t>(Reaper::stillWaiting()) >= StuckWorkers::limit) {
        QTimer::singleShot(0, this, [this] { finish(Outcome::tooManyWaiting); });
        return;
    }
    int ends[2] = {-1, -1};
    if (path.empty() || ::pipe2(ends, O_CLOEXEC) != 0) {
        QTimer::singleShot(0, this, [this] { finish(Outcome::failed); });
        return;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const pid_t starter = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls safe after a fork in a process with threads, up to the exec.
        if (writeEnd.get() == kChannel) {
            (void)::fcntl(kChannel, F_SETFD, 0);
        } else if (::dup2(writeEnd.get(), kChannel) != kChannel) {
            ::_exit(127);
        }
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) (void)::dup2(null, STDIN_FILENO);
        // Ends with this process, which the chooser has nothing to answer without, however this
        // one ends: told by a signal it can take, on a thread of its own that leaves the display
        // first (a SIGKILL would end that thread too and leave the copy's windows and grabs with
        // a thread of it waiting in a share).
        (void)::prctl(PR_SET_PDEATHSIG, kStarterGone);
        if (::getppid() != starter) ::_exit(0);
        (void)::syscall(SYS_close_range, kChannel + 1, ~0U, 0U);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) {
        QTimer::singleShot(0, this, [this] { finish(Outcome::failed); });
        return;
    }
    pid_ = pid;
    writeEnd.reset();
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    (void)::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    answer_ = std::move(readEnd);
    reading_ = new QSocketNotifier(answer_.get(), QSocketNotifier::Read, this);
    connect(reading_, &QSocketNotifier::activated, this, &OwnFolderChooser::readAnswer);
    silence_.start();
}

void OwnFolderChooser::readAnswer() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(answer_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            // Ended without an answer.
            finish(Outcome::failed);
            return;
        }
        silence_.start();
        if (silent_) {
            silent_ = false;
            closeStuck();
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char byte = buffer[i];
            if (received_.empty() && byte == '.') continue;  // alive
            if (received_.empty() && byte == 'X') {
                finish(Outcome::cancelled);
                return;
            }
            if (received_.empty()) {
                if (byte != 'C' && byte != 'W') {
                    finish(Outcome::failed);
                    return;
                }
                received_.push_back(byte);
                continue;
            }
            if (received_.front() == 'W' && received_.size() > 1 && byte == ';') {
                bool parsed = false;
                displayWindow_ = QByteArray::fromStdString(received_.substr(1)).toULongLong(&parsed, 16);
                if (!parsed) displayWindow_ = 0;
                received_.clear();
                continue;
            }
            if (received_.front() == 'W' && (received_.size() > 16 || !std::isxdigit(static_cast<unsigned char>(byte)))) {
                finish(Outcome::failed);
                return;
            }
            if (received_.front() == 'C' && byte == '\0') {
                finish(Outcome::chosen, QFile::decodeName(QByteArray::fromStdString(received_.substr(1))));
                return;
            }
            received_.push_back(byte);
            if (received_.size() > kLongestAnswer) {
                finish(Outcome::failed);
                return;
            }
        }
    }
}

void OwnFolderChooser::showStuck() {
    if (finished_ || stuckAlert_ || !silent_) return;
    // The chooser's window may have the keyboard: an alert now would take it.
    if (QGuiApplication::applicationState() != Qt::ApplicationActive) return;
    // Its window goes with its display connection, which this program can end only on X11 and
    // only once the copy named its window; elsewhere the window stays as long as the copy.
    const QString text =
        displayWindow_ != 0 && onX11Display()
            ? tr("Hushwarden's folder chooser stopped responding, perhaps in a folder on a share that does not answer. "
                 "Close it to go on: its window goes at once, and Quit does not wait for it.")
            : tr("Hushwarden's folder chooser stopped responding, perhaps in a folder on a share that does not answer. "
                 "Close it to go on; its window may stay on the screen until the share answers, and Quit does not "
                 "wait for it.");
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Folder Chooser Not Responding"), text, QMessageBox::NoButton,
                                parent_.data());
    box->setObjectName(QStringLiteral("hushwarden.folder-chooser.stuck"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* close = box->addButton(tr("Close Chooser"), QMessageBox::AcceptRole);
    box->setDefaultButton(close);
    box->setEscapeButton(box->addButton(tr("Wait"), QMessageBox::RejectRole));
    connect(box, &QMessageBox::buttonClicked, this, [this, close](QAbstractButton* clicked) {
        stuckAlert_ = nullptr;
        if (clicked == close) {
            finish(Outcome::closed);
        } else {
            // Asked again once the person comes back to the window.
            silent_ = false;
            silence_.start();
        }
    });
    stuckAlert_ = box;
    box->open();
}

void OwnFolderChooser::closeStuck() {
    if (QPointer<QMessageBox> box = std::exchange(stuckAlert_, nullptr)) {
        box->disconnect(this);
        box->close();
    }
}

void OwnFolderChooser::abandon() {
    finished_ = true;
    silence_.stop();
    closeStuck();
    letGo();
}

void OwnFolderChooser::finish(Outcome outcome, const QString& folder) {
    if (finished_) return;
    finished_ = true;
    silence_.stop();
    closeStuck();
    letGo();
    emit finished(outcome, folder);
}

void OwnFolderChooser::letGo() {
    delete reading_.data();
    answer_.reset();
    if (pid_ <= 0) return;
    const pid_t pid = std::exchange(pid_, -1);
    // Its windows off the screen and its grabs let go now: the kill below ends a copy waiting
    // in a share that stopped answering only once the share answers.
    if (displayWindow_ != 0) (void)endDisplayClient(std::exchange(displayWindow_, 0), pid);
    (void)::kill(pid, SIGKILL);
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    if (pidfd_.valid() && QCoreApplication::instance() != nullptr) new Reaper(pid, std::move(pidfd_));
    pidfd_.reset();
}

int OwnFolderChooser::serve(int argc, char** argv) {
    // Signals as a program started anew has them (the application blocks its ends in every
    // thread), but for the ends, its starter's among them: blocked here, before any thread
    // starts, so that every thread keeps them blocked and only the watch below takes them. It
    // takes the copy off the display and ends it, whatever its other threads wait in: one
    // waiting in a share that stopped answering keeps the process, and with it the windows
    // and grabs of a display connection left open, until the share answers.
    sigset_t ends;
    sigemptyset(&ends);
    static_assert(kStarterGone == SIGTERM, "a SIGTERM ends the copy whoever sends it");
    for (const int end : {kStarterGone, SIGHUP, SIGINT}) sigaddset(&ends, end);
    (void)::sigprocmask(SIG_SETMASK, &ends, nullptr);
    (void)std::signal(SIGPIPE, SIG_DFL);
    std::thread([ends] {
        int taken = 0;
        while (::sigwait(&ends, &taken) != 0) {
        }
        dropDisplayConnection(kChannel);
        ::_exit(128 + taken);
    }).detach();
    // Named in ps, top and pgrep as it was started, not after the /proc/self/exe it runs from,
    // before any thread of the toolkit takes the name over.
    (void)::prctl(PR_SET_NAME, programName);
    if (argc != programArguments) return 2;
    const QString title = QString::fromLocal8Bit(argv[1]);
    const QString acceptLabel = QString::fromLocal8Bit(argv[2]);
    const QString startFolder = QFile::decodeName(argv[3]);
    bool parsed = false;
    const WId parentWindow = static_cast<WId>(QString::fromLatin1(argv[4]).toULongLong(&parsed, 16));
    const QStringList place = QString::fromLatin1(argv[5]).section(QLatin1Char(';'), 0, 0).split(QLatin1Char(','));
    const QString appearance = QString::fromLatin1(argv[5]).section(QLatin1Char(';'), 1);

    int toolkitArgc = 1;
    QApplication application(toolkitArgc, argv);
    QApplication::setApplicationName(QStringLiteral("Hushwarden"));
    QApplication::setDesktopFileName(QStringLiteral("com.hushwarden.app"));
    kit::applyKitAppearance(environmentFrom(appearance));

    // The window's thread beats; a watch on a thread of its own lets go of the keyboard and the
    // pointer once it has stopped beating (waiting in a share that stopped answering, say, with
    // the completion popup holding both): the person can then reach the application's alert.
    static std::atomic<std::int64_t> lastBeat{0};
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    lastBeat = now();
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [now] {
        lastBeat = now();
        writeAllOrLeave(".");
    });
    beat.start(kBeatMilliseconds);
    if (std::function<void()> release = grabReleaser()) {
        std::thread([release = std::move(release), now] {
            bool released = false;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kBeatMilliseconds));
                const bool stopped = now() - lastBeat > kGrabLetGoMilliseconds;
                if (stopped && !released) release();
                released = stopped;
            }
        }).detach();
    }

    OwnFolderDialog dialog(title, acceptLabel, startFolder);
    QObject::connect(&dialog, &QDialog::finished, [&dialog](int result) {
        const QString chosen = dialog.chosenFolder();
        const std::string answer = result == QDialog::Accepted && !chosen.isEmpty()
                                       ? "C" + QFile::encodeName(chosen).toStdString() + std::string(1, '\0')
                                       : std::string("X");
        // Off the display before the answer: the gatherer of the dialog's file model may be
        // waiting in a folder that does not answer, and with it this process, whose windows
        // and grabs (a completion popup's keyboard) last as long as its display connection.
        leaveDisplay(kChannel);
        writeAllOrLeave(answer);
        // Not through the dialog's end: its file model would wait for that gatherer.
        ::_exit(0);
    });
    // The dialog's window, by which the application ends this copy's display connection
    // should it be left waiting in a share.
    if (onX11Display()) {
        const WId own = dialog.winId();
        writeAllOrLeave("W" + QByteArray::number(static_cast<qulonglong>(own), 16).toStdString() + ";");
    }
    // Over the application's window: kept above it by the window manager, and centred on it.
    if (parsed && parentWindow != 0) {
        (void)dialog.winId();
        if (QWindow* handle = dialog.windowHandle()) {
            if (QWindow* parent = QWindow::fromWinId(parentWindow)) handle->setTransientParent(parent);
        }
    }
    if (place.size() == 4) {
        const QRect over(place[0].toInt(), place[1].toInt(), place[2].toInt(), place[3].toInt());
        if (over.isValid()) {
            dialog.resize(dialog.sizeHint());
            dialog.move(over.center() - QPoint(dialog.width() / 2, dialog.height() / 2));
        }
    }
    dialog.show();
    noteSilentShares(dialog, startFolder);
    return QApplication::exec();
}

}  // namespace hushwarden
