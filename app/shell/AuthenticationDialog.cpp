#include "app/shell/AuthenticationDialog.h"

#include <vector>

#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "app/components/KitColor.h"
#include "app/components/SecretText.h"
#include "app/components/WholePaths.h"
#include "app/translations/Translate.h"

namespace hushwarden {

namespace {

QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString checkingText() { return AuthenticationDialog::tr("Checking…"); }

// How often a refused keyboard is asked for again: a grab freed is taken within this.
constexpr int kKeyboardRetryMilliseconds = 100;
// How long the prompt may go without the keyboard, for no known reason (its window not on screen
// yet, the desktop not having given it the focus yet), before it says so: a new window is
// usually given both within a few frames.
constexpr qint64 kNotGivenAfterMilliseconds = 500;
// How often the desktop's answer to a time mark is looked for, and for how many looks: a desktop
// answers within a frame or two, and one that never does leaves the prompt usable all the same.
constexpr int kMarkPollMilliseconds = 10;
constexpr int kMarkPollsAtMost = 200;

QLabel* plainLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

}  // namespace

AuthenticationDialog::AuthenticationDialog(const QString& reason, const QString& cancelTitle, QWidget* parent,
                                           std::shared_ptr<DesktopKeyboard> keyboard)
    : QDialog(parent),
      keyboard_(std::move(keyboard)),
      reason_(plainLabel(this, "hushwarden.authentication.reason")),
      hint_(plainLabel(this, "hushwarden.authentication.hint")),
      message_(plainLabel(this, "hushwarden.authentication.message")),
      question_(plainLabel(this, "hushwarden.authentication.question")),
      answer_(new QLineEdit(this)),
      cancel_(new QPushButton(cancelTitle, this)),
      ok_(new QPushButton(tr("OK"), this)),
      keyboardRetry_(new QTimer(this)),
      settle_(new QTimer(this)),
      markWait_(new QTimer(this)) {
    setObjectName(QStringLiteral("hushwarden.authentication"));
    setWindowTitle(QStringLiteral("Hushwarden"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* heading = plainLabel(this, "hushwarden.authentication.heading");
    heading->setText(kit::keepingPathsWhole(tr("Hushwarden wants to %1.").arg(reason)));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    reason_->setText(reason);
    reason_->hide();  // the heading carries it; kept for assistive names and tests
    layout->addWidget(heading);
    layout->addWidget(reason_);
    hint_->setText(hintText(KeyboardLack::none));
    layout->addWidget(hint_);
    layout->addWidget(message_);
    message_->hide();
    layout->addWidget(question_);
    answer_->setObjectName(QStringLiteral("hushwarden.authentication.answer"));
    answer_->setEchoMode(QLineEdit::Password);
    answer_->setAccessibleDescription(hint_->text());
    layout->addWidget(answer_);
    question_->hide();
    answer_->hide();
    // The question and its field take their room from the start: the dialog is on screen
    // before PAM asks, and a window that grows right after it appears can be put back in the
    // screen's corner by the window manager.
    for (QWidget* row : {static_cast<QWidget*>(question_), static_cast<QWidget*>(answer_)}) {
        QSizePolicy policy = row->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        row->setSizePolicy(policy);
    }
    auto* buttons = new QDialogButtonBox(this);
    cancel_->setObjectName(QStringLiteral("hushwarden.authentication.cancel"));
    ok_->setObjectName(QStringLiteral("hushwarden.authentication.ok"));
    buttons->addButton(cancel_, QDialogButtonBox::RejectRole);
    buttons->addButton(ok_, QDialogButtonBox::AcceptRole);
    ok_->setEnabled(false);
    ok_->setDefault(true);
    layout->addWidget(buttons);
    setMinimumWidth(420);
    connect(ok_, &QPushButton::clicked, this, &AuthenticationDialog::submit);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // Escape, the close button and the cancel button all end here.
    connect(this, &QDialog::rejected, this, &AuthenticationDialog::cancelAnswer);
    keyboardRetry_->setInterval(kKeyboardRetryMilliseconds);
    connect(keyboardRetry_, &QTimer::timeout, this, &AuthenticationDialog::takeKeyboard);
    settle_->setSingleShot(true);
    settle_->setInterval(kSettleMilliseconds);
    connect(settle_, &QTimer::timeout, this, &AuthenticationDialog::endSettling);
    markWait_->setInterval(kMarkPollMilliseconds);
    connect(markWait_, &QTimer::timeout, this, [this] {
        if (keyboard_ && keyboard_->marking() && ++markPolls_ < kMarkPollsAtMost) return;
        settled();
    });
    // "OK" takes an answer only once there is one; typing there is the answer begun afresh.
    connect(answer_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!text.isEmpty()) typedBeforeReady_ = false;
        showKeyboardState();
    });
    if (keyboard_) {
        connect(keyboard_.get(), &DesktopKeyboard::activeWindowChanged, this,
                &AuthenticationDialog::followActiveWindow);
    }
    // Every key for the prompt's controls passes here first, whichever of them has the focus
    // (the cancel button takes Space, the dialog Return and Escape), and so does a click on the
    // field (or, while it is greyed, anywhere on the prompt): the person asking to type there.
    QCoreApplication::instance()->installEventFilter(this);
}

void AuthenticationDialog::setVisible(bool visible) {
    if (!visible && isVisible()) {
        // Let go first: whoever lent the keyboard hands it back from `closing`.
        releaseKeyboard();
        emit closing();
    }
    QDialog::setVisible(visible);
}

QString AuthenticationDialog::hintText(KeyboardLack lack) {
    switch (lack) {
        // A click does not free a keyboard another program holds: the prompt takes it by itself
        // once that program lets go.
        case KeyboardLack::heldElsewhere:
            return tr("Another program is holding the keyboard, so what you type does not reach this prompt. "
                      "Close that program's menu or window, and this prompt takes the keyboard by itself.");
        case KeyboardLack::notGiven:
            return tr("This prompt does not have the keyboard, so what you type does not reach it. "
                      "Click the password field to type here.");
        case KeyboardLack::notActive:
            return tr("Another window is active, so what you type does not reach this prompt. "
                      "Click this prompt to type your password here.");
        case KeyboardLack::none: break;
    }
    return tr("Enter your login password to allow this.");
}

QString AuthenticationDialog::settlingText() {
    return tr("Wait a moment: this prompt does not take what you type yet.");
}

QString AuthenticationDialog::heldBackText(HeldBack why) {
    switch (why) {
        case HeldBack::windowCameUp:
            return tr("Another window came up and this prompt kept the keyboard, so nothing you type counts here "
                      "until you click this prompt.");
        case HeldBack::switchKey:
            return tr("The window switch key does not leave this prompt, so nothing you type counts here until you "
                      "click this prompt; click the other window to go there, or press Escape to close this prompt.");
        case HeldBack::none: break;
    }
    return {};
}

QString AuthenticationDialog::typedBeforeReadyText() {
    return tr("Keys typed before this prompt was ready were dropped. Type only your login password here.");
}

void AuthenticationDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    wantKeyboard();
}

void AuthenticationDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Where no program may take the keyboard, the prompt has it while its window is active; on
    // X11 an activation (a menu of ours that closed, which lets go of every grab of ours) is a
    // moment to make sure of it.
    if (event->type() == QEvent::ActivationChange && wantsKeyboard_) takeKeyboard();
}

bool AuthenticationDialog::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride) {
        const auto* widget = qobject_cast<QWidget*>(watched);
        const auto& key = static_cast<const QKeyEvent&>(*event);
        if (widget != nullptr && widget->window() == this && type == QEvent::KeyPress &&
            key.key() == Qt::Key_Escape && key.modifiers() == Qt::NoModifier && escapeAnswers()) {
            event->accept();
            reject();
            return true;
        }
        if (widget != nullptr && widget->window() == this && isSwitchKey(key)) {
            if (type == QEvent::KeyPress) switchKeyPressed();
            event->accept();
            return true;
        }
        if (widget != nullptr && widget->window() == this && dropsKey(*event)) {
            // An override accepted and then dropped keeps the key from being any shortcut too.
            event->accept();
            return true;
        }
        return QDialog::eventFilter(watched, event);
    }
    if ((watched == answer_ || watched == this) && event->type() == QEvent::MouseButtonPress && wantsKeyboard_ &&
        (!holdsKeyboard_ || !showsActive() || heldBack_ != HeldBack::none)) {
        // The person came back to the prompt.
        personCameBack();
        activateWindow();
        if (keyboard_) keyboard_->activate(winId());
        takeKeyboard();
    }
    return QDialog::eventFilter(watched, event);
}

// The window manager's switch keys (Alt+Tab, Super+Tab and their reverse), which never reach it
// while the prompt holds the keyboard.
bool AuthenticationDialog::isSwitchKey(const QKeyEvent& event) {
    const int key = event.key();
    return (key == Qt::Key_Tab || key == Qt::Key_Backtab) &&
           (event.modifiers() & (Qt::AltModifier | Qt::MetaModifier)) != 0;
}

// The person meant to go to another window, and what they type next is meant for it: the field
// starts afresh and the prompt settles again, so that a line typed on with its Return is dropped
// as a whole rather than taken, and counted, as a password.
void AuthenticationDialog::switchKeyPressed() {
    if (!asking_) return;
    clearAnswer();
    if (holdsKeyboard_) startSettling();
    holdBack(HeldBack::switchKey);
}

void AuthenticationDialog::holdBack(HeldBack why) {
    heldBack_ = why;
    // The sentence says it: nothing typed meanwhile needs a word of its own.
    typedBeforeReady_ = false;
    showKeyboardState();
}

// A click on the prompt, or the person's own way back to it after they went elsewhere: what they
// type from now on is for the prompt. Keys stamped before this moment are not; the prompt asks
// the desktop what time it is, as at the end of its settling, and takes keys once it knows.
void AuthenticationDialog::personCameBack() {
    wentElsewhere_ = false;
    if (heldBack_ == HeldBack::none) return;
    heldBack_ = HeldBack::none;
    if (holdsKeyboard_ && !settled_) {
        settle_->stop();
        endSettling();
    }
    showKeyboardState();
}

// The person sees the prompt (it is the active window, or was, and a program took that from it
// since): Escape closes it, whatever else is going on. Only while the prompt came up over another
// window that the desktop still shows active is an Escape meant for that window.
bool AuthenticationDialog::escapeAnswers() const {
    return asking_ && isVisible() && (showsActive() || seenActive_ || !keyboard_);
}

void AuthenticationDialog::startSettling() {
    settled_ = false;
    markWait_->stop();
    settle_->start();
}

// The moment is over; what was typed during it may still be on its way (in the desktop's queue,
// or in this program's), so the desktop is asked what time it is now: a key stamped before that
// was typed while the prompt was not ready, whenever it arrives.
void AuthenticationDialog::endSettling() {
    if (!keyboard_) return settled();
    keyboard_->mark(winId());
    markPolls_ = 0;
    markWait_->start();
}

void AuthenticationDialog::settled() {
    markWait_->stop();
    settled_ = true;
    showKeyboardState();
}

bool AuthenticationDialog::dropsKey(const QEvent& event) {
    const bool dropped = keyIsNoOnes(event);
    if (dropped && event.type() == QEvent::KeyPress && !static_cast<const QKeyEvent&>(event).text().isEmpty()) {
        emit typedKeyDropped();
    }
    // Only a key that types something is worth a word (not Shift held on its own).
    if (dropped && asking_ && event.type() == QEvent::KeyPress &&
        !static_cast<const QKeyEvent&>(event).text().isEmpty() && !typedBeforeReady_ && heldBack_ == HeldBack::none) {
        typedBeforeReady_ = true;
        showKeyboardState();
    }
    return dropped;
}

bool AuthenticationDialog::takesAnswer() const {
    return asking_ && holdsKeyboard_ && settled_ && heldBack_ == HeldBack::none && showsActive();
}

bool AuthenticationDialog::showsActive() const { return !keyboard_ || keyboard_->showsActive(winId()); }

bool AuthenticationDialog::keyIsNoOnes(const QEvent& event) {
    // A key that reaches the prompt before it holds the keyboard (the window manager focused it
    // first) was typed for whatever the person was looking at, as is one while it settles.
    if (!holdsKeyboard_) return true;
    // Meant for the window the person switched to, however long after.
    if (heldBack_ != HeldBack::none) return true;
    if (!settled_) {
        // Someone still typing is typing for something else: the moment starts again.
        if (event.type() == QEvent::KeyPress) startSettling();
        return true;
    }
    // The person sees another window active (the terminal the prompt came up over, before the
    // desktop activated the prompt; one they went to since, before the prompt let go): the key is
    // meant for that window, even one that looks like a password and its Return.
    if (!showsActive()) return true;
    // Stamped before the last mark (the grab, or the end of the settling moment): typed for
    // whatever had the keyboard then, or while the prompt was not ready, only delivered late.
    if (keyboard_) {
        if (const std::optional<std::uint32_t> since = keyboard_->markedAt()) {
            const auto stamp = static_cast<std::uint32_t>(static_cast<const QInputEvent&>(event).timestamp());
            // The desktop's clock wraps around; the difference's sign says which came first.
            if (static_cast<std::int32_t>(stamp - *since) < 0) return true;
        }
    }
    return false;
}

void AuthenticationDialog::wantKeyboard() {
    if (!wantsKeyboard_) {
        wanting_.start();
        wentElsewhere_ = false;
        activeWhenWanted_ = keyboard_ ? keyboard_->activeWindow() : std::nullopt;
        shownActive_ = seenActive_ = activeWhenWanted_ == winId();
    }
    wantsKeyboard_ = true;
    takeKeyboard();
}

void AuthenticationDialog::followActiveWindow() {
    if (!wantsKeyboard_ || !isVisible()) return;
    const std::optional<std::uint64_t> active = keyboard_->activeWindow();
    // No window active (the window manager between two, the desktop's background clicked) is no
    // window chosen: keys are dropped meanwhile, as for any window but this one.
    if (!active || *active == 0) return showKeyboardState();
    const bool wasActive = shownActive_;
    shownActive_ = *active == winId();
    if (shownActive_) {
        seenActive_ = true;
        if (wentElsewhere_) {
            personCameBack();
            takeKeyboard();
        } else if (holdsKeyboard_ && !wasActive) {
            // Keys typed up to now were typed for the window the person saw active: the moment
            // starts again from here, and what it drops is stamped before its end.
            startSettling();
        } else if (!holdsKeyboard_) {
            takeKeyboard();
        }
    } else if (wentElsewhere_ || (!seenActive_ && *active == activeWhenWanted_)) {
        // Still elsewhere, or still the window the prompt came up over.
    } else if (holdsKeyboard_ && !keyboard_->movedByPerson(winId())) {
        // A window came up by itself (a program's, which the window manager activated as it
        // mapped it), or a program activated one: the person did not go there, and is likely
        // typing the password on, or means to type into that window. The prompt keeps the
        // keyboard, so that the rest never reaches that window; what the field held is dropped,
        // and the field takes nothing until the person clicks the prompt, so that neither the
        // password's tail nor a line meant for the other window is tried, and counted, as a
        // password.
        clearAnswer();
        startSettling();
        holdBack(HeldBack::windowCameUp);
        raise();
        activateWindow();
        keyboard_->activate(winId());
    } else {
        // The person chose another window, after the prompt came up over the one they were in.
        // The keyboard goes with them: holding it would turn what they type there (a command, a
        // password for another program) into answers here, or drop it unseen.
        wentElsewhere_ = true;
        dropKeyboardHold();
        lack_ = KeyboardLack::notActive;
        clearAnswer();
    }
    showKeyboardState();
}

void AuthenticationDialog::takeKeyboard() {
    if (!wantsKeyboard_ || !isVisible()) return;
    // Only the person's coming back takes it again (followActiveWindow, a click on the prompt).
    if (wentElsewhere_) return showKeyboardState();
    bool taken = false;
    KeyboardLack lack = KeyboardLack::notGiven;
    if (keyboard_) {
        const KeyboardGrab grab = keyboard_->grab(winId());
        taken = grab == KeyboardGrab::taken;
        if (grab == KeyboardGrab::heldElsewhere) lack = KeyboardLack::heldElsewhere;
    } else {
        taken = isActiveWindow();
    }
    if (taken) {
        keyboardRetry_->stop();
        if (!holdsKeyboard_) {
            holdsKeyboard_ = true;
            startSettling();
            lack_ = KeyboardLack::none;
            // Keys that reached the field before are not the person's answer to this prompt.
            clearAnswer();
            // The desktop shows the prompt as the focused window, its field with a caret: asked
            // as a task bar asks, since the window manager's guard against programs that steal
            // the keyboard refuses a window that comes up while the person types elsewhere.
            raise();
            activateWindow();
            if (keyboard_) keyboard_->activate(winId());
        }
    } else {
        holdsKeyboard_ = false;
        settled_ = false;
        settle_->stop();
        markWait_->stop();
        if (lack == KeyboardLack::heldElsewhere || wanting_.elapsed() >= kNotGivenAfterMilliseconds) lack_ = lack;
        keyboardRetry_->start();
    }
    showKeyboardState();
}

void AuthenticationDialog::releaseKeyboard() {
    wantsKeyboard_ = false;
    wentElsewhere_ = false;
    heldBack_ = HeldBack::none;
    dropKeyboardHold();
}

void AuthenticationDialog::dropKeyboardHold() {
    keyboardRetry_->stop();
    if (holdsKeyboard_ && keyboard_) keyboard_->release();
    holdsKeyboard_ = false;
    settled_ = false;
    settle_->stop();
    markWait_->stop();
}

void AuthenticationDialog::showKeyboardState() {
    const bool typing = takesAnswer();
    const bool settling = wantsKeyboard_ && !settled_;
    // A field that takes no typing looks it: greyed, with no caret. While an answer is checked
    // it keeps the focus instead, only waiting (see submit).
    // The prompt's focus goes nowhere meanwhile: a button that held it (the cancel button, the
    // first in line while the field was hidden) would look like the answer.
    // The cancel button takes none either, which the window's activation would otherwise give it
    // as the first control left in line.
    cancel_->setFocusPolicy(asking_ && !typing ? Qt::NoFocus : Qt::StrongFocus);
    // The cancel button answers at once in every state, settling too: a deny tries nothing.
    if (asking_ && !typing) {
        if (QWidget* focused = focusWidget()) focused->clearFocus();
        // A button that had the focus stays the one Return presses until told otherwise.
        ok_->setDefault(true);
    }
    answer_->setEnabled(typing || !asking_);
    answer_->setReadOnly(!typing);
    ok_->setEnabled(typing && !answer_->text().isEmpty());
    if (typing && !answer_->hasFocus()) answer_->setFocus();
    KeyboardLack lack = lack_;
    // Held and settled, but the desktop still shows another window active (it has not brought
    // the prompt forward yet, or will not): the person's keys are meant for that window.
    if (lack == KeyboardLack::none && asking_ && holdsKeyboard_ && settled_ && heldBack_ == HeldBack::none &&
        !typing) {
        lack = KeyboardLack::notActive;
    }
    QString hint = lack == KeyboardLack::none && settling ? settlingText() : hintText(lack);
    if (lack == KeyboardLack::none && heldBack_ != HeldBack::none) hint = heldBackText(heldBack_);
    if (typing && typedBeforeReady_) hint = typedBeforeReadyText();
    if (hint_->text() != hint) {
        hint_->setText(hint);
        answer_->setAccessibleDescription(hint);
        fitContents();
    }
}

void AuthenticationDialog::ask(const QString& question, AnswerVisibility visibility) {
    asking_ = true;
    question_->setText(question);
    question_->show();
    // The field is announced by the question above it ("Password: " reads as "Password").
    QString name = question.trimmed();
    if (name.endsWith(QLatin1Char(':'))) name.chop(1);
    answer_->setAccessibleName(name.trimmed());
    answer_->setEchoMode(visibility == AnswerVisibility::hidden ? QLineEdit::Password : QLineEdit::Normal);
    clearAnswer();
    answer_->show();
    answer_->setEnabled(true);
    // "Checking…" is over once the next question comes.
    if (message_->text() == checkingText()) message_->hide();
    answer_->setFocus();
    showKeyboardState();
    fitContents();
    if (isVisible()) wantKeyboard();
}

// A shown window keeps its size when rows appear, and the wrapped heading then loses its
// lines: grow to what the contents need at the current width.
void AuthenticationDialog::fitContents() {
    if (!isVisible()) return;
    layout()->activate();
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : sizeHint().height();
    if (needed > height()) resize(width(), needed);
}

void AuthenticationDialog::showInfo(const QString& message) {
    message_->setText(message);
    // An earlier error's colour goes with it.
    message_->setPalette(QPalette());
    message_->setForegroundRole(QPalette::WindowText);
    message_->show();
    fitContents();
}

void AuthenticationDialog::showError(const QString& message) {
    message_->setText(message);
    const kit::KitEnvironment env = kit::kitEnvironment(message_);
    QPalette palette = message_->palette();
    palette.setColor(QPalette::WindowText, kit::statusText(kit::SystemColors::red(env), env));
    message_->setPalette(palette);
    message_->show();
    fitContents();
}

void AuthenticationDialog::showNotAccepted() {
    clearAnswer();
    showError(tr("That was not accepted. Try again."));
    if (isVisible()) wantKeyboard();
}

// The typed text leaves the field and its last copy is overwritten before Qt frees it.
void AuthenticationDialog::clearAnswer() {
    QString typed = answer_->text();
    answer_->clear();
    wipe(typed);
}

void AuthenticationDialog::submit() {
    // An empty field is no attempt: nothing is checked, and nothing reads as refused.
    if (!takesAnswer() || answer_->text().isEmpty()) return;
    asking_ = false;
    typedBeforeReady_ = false;
    // The keyboard goes back first, before anything here is redrawn: every moment it stays,
    // keys typed for the terminal reach a prompt that is only waiting. The grab goes before
    // the hand-back, which it would otherwise outlast.
    releaseKeyboard();
    emit answerTaken();
    auto answer = std::make_shared<std::optional<SecretBytes>>(secretFromText(answer_->text()));
    clearAnswer();
    // While the answer is checked the field keeps the keyboard and "OK" stays the default,
    // both only waiting: a disabled field would hand the focus to the cancel button, and a
    // second Return would then cancel what is being checked.
    showKeyboardState();
    showInfo(checkingText());
    emit answered(answer);
}

void AuthenticationDialog::cancelAnswer() {
    clearAnswer();
    asking_ = false;
    emit answered(std::make_shared<std::optional<SecretBytes>>());
}

namespace {

// Closing a dialog is posted to the application object, not to the conversation's context:
// a context that goes away with its queued calls (the caller of a finished request) must
// not leave a dialog open on screen. Without an application there is no dialog to close.
template <typename Close>
void closeDialogLater(QObject* context, Close close) {
    QObject* target = QCoreApplication::instance();
    if (target == nullptr) target = context;
    if (target == nullptr) return;
    QMetaObject::invokeMethod(target, std::move(close), Qt::QueuedConnection);
}

}  // namespace

// What the two threads share for one request.
struct DialogAuthenticationConversation::Exchange {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool closed = false;  // cancelled, timed out, refused by the owner or ended
    // The conversation's own limit ended it: no one chose to cancel.
    bool timedOut = false;
    // The request's, which a limit reached cancels as the system's; the authenticating thread's
    // alone, between begin and end.
    AuthenticationCancellation* cancellation = nullptr;
    std::optional<std::optional<SecretBytes>> answer;
    std::chrono::steady_clock::time_point deadline;
    QPointer<AuthenticationDialog> dialog;

    void close() {
        {
            const std::lock_guard lock(mutex);
            closed = true;
        }
        changed.notify_all();
    }
};

struct DialogAuthenticationConversation::Open {
    std::mutex mutex;
    bool declined = false;
    std::vector<std::weak_ptr<Exchange>> exchanges;

    // Keeps `exchange` for declineAll; one begun after it is closed at once.
    void add(const std::shared_ptr<Exchange>& exchange) {
        const std::lock_guard lock(mutex);
        std::erase_if(exchanges, [](const std::weak_ptr<Exchange>& kept) { return kept.expired(); });
        if (declined) {
            exchange->close();
            return;
        }
        exchanges.push_back(exchange);
    }
};

DialogAuthenticationConversation::DialogAuthenticationConversation(QObject* context, std::chrono::milliseconds limit,
                                                                   std::shared_ptr<DesktopKeyboard> keyboard)
    : context_(context), limit_(limit), keyboard_(std::move(keyboard)), open_(std::make_shared<Open>()) {}

void DialogAuthenticationConversation::declineAll() {
    std::vector<std::shared_ptr<Exchange>> open;
    {
        const std::lock_guard lock(open_->mutex);
        open_->declined = true;
        for (const std::weak_ptr<Exchange>& kept : std::exchange(open_->exchanges, {})) {
            if (std::shared_ptr<Exchange> exchange = kept.lock()) open.push_back(std::move(exchange));
        }
    }
    for (const std::shared_ptr<Exchange>& exchange : open) {
        exchange->close();
        if (AuthenticationDialog* dialog = exchange->dialog.data()) {
            QObject::disconnect(dialog, &AuthenticationDialog::answered, nullptr, nullptr);
            dialog->close();
        }
    }
}

DialogAuthenticationConversation::~DialogAuthenticationConversation() { end(); }

AuthenticationDialog* DialogAuthenticationConversation::dialog() const {
    return exchange_ ? exchange_->dialog.data() : nullptr;
}

void DialogAuthenticationConversation::setDoneWithKeyboard(std::function<void()> done) {
    *doneWithKeyboard_ = std::move(done);
}

void DialogAuthenticationConversation::begin(const AuthenticationPrompt& prompt) {
    auto exchange = std::make_shared<Exchange>();
    exchange->deadline = std::chrono::steady_clock::now() + limit_;
    exchange->cancellation = &prompt.cancellation;
    exchange_ = exchange;
    open_->add(exchange);
    const QString reason = modelText(prompt.reason);
    const QString cancelTitle =
        prompt.cancelTitle.empty() ? AuthenticationDialog::tr("Deny") : fromView(prompt.cancelTitle);
    const bool standsAlone = prompt.requester == PromptRequester::outsideProgram;
    auto show = [exchange, reason, cancelTitle, standsAlone, limit = limit_, keyboard = keyboard_,
                 done = doneWithKeyboard_, typedKeysDropped = prompt.typedKeysDropped] {
        // A request cancelled or ended before its dialog came up never shows one: nothing
        // would close it, and the owner would answer a question nobody asks any more.
        {
            const std::lock_guard lock(exchange->mutex);
            if (exchange->closed) return;
        }
        // A prompt asked from a window is that window's. One asked for a program outside
        // (a new shell, the command-line tool) belongs to none of ours, whichever is active
        // just then: the window manager would raise its window with it, and give that window
        // the keyboard when it closes, so that what the person types next for the terminal
        // lands in it.
        auto* dialog =
            new AuthenticationDialog(reason, cancelTitle, standsAlone ? nullptr : QApplication::activeWindow(), keyboard);
        // The desktop's window it takes the keyboard from, when that is another program's (the
        // terminal a new shell asks from): the keyboard goes back there with the answer.
        std::optional<std::uint64_t> lender = standsAlone && keyboard ? keyboard->activeWindow() : std::nullopt;
        if (lender && isApplicationWindow(*lender)) lender.reset();
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        exchange->dialog = dialog;
        QObject::connect(dialog, &AuthenticationDialog::answered, dialog,
                         [exchange](std::shared_ptr<std::optional<SecretBytes>> answer) {
                             {
                                 const std::lock_guard lock(exchange->mutex);
                                 if (!answer->has_value()) exchange->closed = true;
                                 exchange->answer = std::move(*answer);
                             }
                             exchange->changed.notify_all();
                         });
        // Whoever asked for the prompt tells the person what it dropped (a shell, in its terminal).
        if (typedKeysDropped) {
            QObject::connect(dialog, &AuthenticationDialog::typedKeyDropped, dialog,
                             [typedKeysDropped] { typedKeysDropped->store(true); });
        }
        QObject::connect(dialog, &AuthenticationDialog::answerTaken, dialog, [keyboard, lender, done] {
            if (lender && *lender != 0) keyboard->activate(*lender);
            if (*done) (*done)();
        });
        QObject::connect(dialog, &AuthenticationDialog::closing, dialog, [done] {
            if (*done) (*done)();
        });
        // The dialog's own limit, in case nothing else ends it.
        QTimer::singleShot(limit, dialog, [exchange, dialog] {
            {
                const std::lock_guard lock(exchange->mutex);
                exchange->timedOut = true;
            }
            exchange->close();
            dialog->close();
        });
        dialog->open();
        dialog->raise();
        dialog->activateWindow();
    };
    QMetaObject::invokeMethod(context_, show, Qt::QueuedConnection);
    QPointer<QObject> context = context_;
    subscription_ = prompt.cancellation.subscribe([exchange, context] {
        exchange->close();
        closeDialogLater(context.data(), [exchange] {
            if (exchange->dialog) exchange->dialog->close();
        });
    });
}

std::optional<SecretBytes> DialogAuthenticationConversation::askSecret(std::string_view question,
                                                                       AnswerVisibility visibility) {
    const auto exchange = exchange_;
    if (!exchange || QThread::currentThread() == context_->thread()) return std::nullopt;
    {
        std::unique_lock lock(exchange->mutex);
        if (exchange->closed) {
            const bool timedOut = exchange->timedOut;
            lock.unlock();
            if (timedOut && exchange->cancellation != nullptr) {
                exchange->cancellation->cancel(AuthenticationCancellation::Source::system);
            }
            return std::nullopt;
        }
        exchange->answer.reset();
    }
    const QString text = fromView(question);
    QMetaObject::invokeMethod(
        context_,
        [exchange, text, visibility] {
            if (exchange->dialog) exchange->dialog->ask(text, visibility);
        },
        Qt::QueuedConnection);
    std::unique_lock lock(exchange->mutex);
    exchange->changed.wait_until(lock, exchange->deadline, [&] { return exchange->closed || exchange->answer.has_value(); });
    if (exchange->closed || !exchange->answer || !exchange->answer->has_value()) {
        // Nobody answered in time: the request ends as the system's cancel (a prompt that timed
        // out), not as the person's, whichever limit came first, this one or the authenticator's.
        const bool timedOut = exchange->timedOut || (!exchange->closed && !exchange->answer);
        exchange->closed = true;
        lock.unlock();
        if (timedOut && exchange->cancellation != nullptr) {
            exchange->cancellation->cancel(AuthenticationCancellation::Source::system);
        }
        return std::nullopt;
    }
    std::optional<SecretBytes> answer = std::move(*exchange->answer);
    exchange->answer.reset();
    return answer;
}

void DialogAuthenticationConversation::toDialog(std::function<void(AuthenticationDialog&)> call) {
    const auto exchange = exchange_;
    if (!exchange) return;
    QMetaObject::invokeMethod(
        context_,
        [exchange, call = std::move(call)] {
            if (exchange->dialog) call(*exchange->dialog);
        },
        Qt::QueuedConnection);
}

void DialogAuthenticationConversation::showInfo(std::string_view message) {
    toDialog([text = fromView(message)](AuthenticationDialog& dialog) { dialog.showInfo(text); });
}

void DialogAuthenticationConversation::showError(std::string_view message) {
    toDialog([text = fromView(message)](AuthenticationDialog& dialog) { dialog.showError(text); });
}

void DialogAuthenticationConversation::attemptNotAccepted() {
    toDialog([](AuthenticationDialog& dialog) { dialog.showNotAccepted(); });
}

void DialogAuthenticationConversation::end() noexcept {
    subscription_.reset();
    const auto exchange = std::exchange(exchange_, nullptr);
    if (!exchange) return;
    {
        const std::lock_guard lock(exchange->mutex);
        exchange->cancellation = nullptr;
    }
    exchange->close();
    closeDialogLater(context_, [exchange] {
        if (exchange->dialog) {
            // Its closing still tells whoever lent it the keyboard; its answer is no one's now.
            QObject::disconnect(exchange->dialog, &AuthenticationDialog::answered, nullptr, nullptr);
            exchange->dialog->close();
        }
    });
}

}  // namespace hushwarden
