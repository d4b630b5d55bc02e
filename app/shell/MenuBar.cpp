#include "app/shell/MenuBar.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/shell/ShellIcons.h"
#include "app/shell/ShellModel.h"

namespace hushwarden {

namespace {

// Marks an entry that only says something (the status line): it stays readable, as an
// enabled entry is drawn, but the arrows pass over it.
constexpr const char* informationProperty = "hushwarden.menu.information";

bool onlyInforms(const QAction* action) { return action != nullptr && action->property(informationProperty).toBool(); }

}  // namespace

MenuBarContent::MenuBarContent(ShellModel& model, std::function<void()> quit, QObject* parent)
    : QObject(parent),
      model_(model),
      quit_(std::move(quit)),
      menu_(std::make_unique<QMenu>()),
      referenceTimer_(new QTimer(this)),
      referenceDate_(Date::now()) {
    menu_->setObjectName(QStringLiteral("hushwarden.menu"));
    referenceTimer_->setSingleShot(true);
    connect(referenceTimer_, &QTimer::timeout, this, &MenuBarContent::rebuild);
    connect(menu_.get(), &QMenu::aboutToShow, this, &MenuBarContent::rebuild);
    connect(&model_, &ShellModel::stateChanged, this, &MenuBarContent::rebuild);
    menu_->installEventFilter(this);
    rebuild();
}

MenuBarContent::~MenuBarContent() = default;

MenuBarState MenuBarContent::state() const {
    MenuBarState state;
    state.status = model_.protectionStatus();
    state.expirationNotice = model_.expirationNotice(referenceDate_);
    state.canEditSecrets = model_.canEditSecrets();
    state.agentStartFailed = model_.agentStartFailed();
    state.agentRetryOffered = model_.agentRetryOffered();
    state.canInstallShellIntegration = model_.canInstallShellIntegration();
    state.isUIOperationInProgress = model_.isUIOperationInProgress();
    return state;
}

void MenuBarContent::rebuild() {
    referenceDate_ = Date::now();
    scheduleReference();
    menu_->clear();
    for (const MenuEntry& entry : MenuBarContentPresenter::entries(state())) {
        if (entry.separatorBefore) menu_->addSeparator();
        // The text is the model's (a status, a variable's name): "&" must not become a
        // mnemonic.
        QString text = QString::fromStdString(entry.text);
        text.replace(QLatin1Char('&'), QLatin1String("&&"));
        QAction* action = menu_->addAction(symbolIcon(entry.symbol), text);
        action->setObjectName(QString::fromStdString(entry.identifier));
        action->setEnabled(entry.enabled);
        action->setProperty(informationProperty, entry.action == MenuAction::none);
        if (entry.action == MenuAction::quit) action->setShortcut(QKeySequence::Quit);
        if (entry.action != MenuAction::none) {
            connect(action, &QAction::triggered, this, [this, entry] { trigger(entry); });
        }
    }
}

bool MenuBarContent::eventFilter(QObject* watched, QEvent* event) {
    // The first Down lands on the first entry that acts, and Up and Down never stop on the
    // status line: the key is given again until the menu passes it.
    if (watched != menu_.get() || event->type() != QEvent::KeyPress || stepping_) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Down && key->key() != Qt::Key_Up) return false;
    stepping_ = true;
    for (qsizetype step = 0; step <= menu_->actions().size(); ++step) {
        QKeyEvent again(QEvent::KeyPress, key->key(), key->modifiers());
        QCoreApplication::sendEvent(menu_.get(), &again);
        if (!onlyInforms(menu_->activeAction())) break;
    }
    stepping_ = false;
    return true;
}

void MenuBarContent::scheduleReference() {
    if (const auto wait = model_.waitForExpirationNoticeChange(referenceDate_)) {
        referenceTimer_->start(*wait);
    } else {
        referenceTimer_->stop();
    }
}

void MenuBarContent::trigger(const MenuEntry& entry) {
    switch (entry.action) {
        case MenuAction::none: return;
        case MenuAction::route: requestRoute(entry.route); return;
        case MenuAction::retryLocalAgent: model_.startLocalAgent(); return;
        case MenuAction::openSettingsWindow: openSettingsWindow(); return;
        case MenuAction::quit:
            if (quit_) quit_();
            return;
    }
}

void MenuBarContent::requestRoute(ManagementRoute route) { model_.requestRoute(route); }

// The settings page lives in the management window here; the zsh set-up is on it too.
void MenuBarContent::openSettingsWindow() { model_.requestRoute(ManagementRoute::settings); }

MenuBarStatusLabel::MenuBarStatusLabel(ShellModel& model, MenuBarContent& content, std::function<void()> openWindow,
                                       QObject* parent)
    : QObject(parent), model_(model), openWindow_(std::move(openWindow)), tray_(std::make_unique<QSystemTrayIcon>()) {
    tray_->setContextMenu(&content.menu());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [&content, this](QSystemTrayIcon::ActivationReason reason) {
        // A click on a tray that shows no menu by itself opens the menu where the icon is.
        if (reason == QSystemTrayIcon::Trigger) content.menu().popup(tray_->geometry().bottomLeft());
    });
    connect(&model_, &ShellModel::stateChanged, this, &MenuBarStatusLabel::refresh);
    // Queued: the window's own handler acknowledges the request, and the label must see it
    // first (the window may not exist yet).
    connect(&model_, &ShellModel::managementRouteRequestChanged, this,
            &MenuBarStatusLabel::openRequestedManagementWindow);
    refresh();
}

MenuBarStatusLabel::~MenuBarStatusLabel() = default;

bool MenuBarStatusLabel::isTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void MenuBarStatusLabel::show() {
    tray_->show();
    openRequestedManagementWindow();
}

void MenuBarStatusLabel::refresh() {
    const ProtectionStatus status = model_.protectionStatus();
    const bool padlock = MenuBarStatusLabelPresenter::showsPadlock(status.kind());
    const std::string_view icon = padlock ? "padlock" : MenuBarContentPresenter::statusSymbol(status.kind());
    if (icon != shownIcon_) {
        tray_->setIcon(padlock ? trayPadlockIcon() : traySymbolIcon(icon));
        shownIcon_ = icon;
    }
    tray_->setToolTip(QString::fromStdString(MenuBarStatusLabelPresenter::accessibleLabel(status)));
}

void MenuBarStatusLabel::openRequestedManagementWindow() {
    if (!model_.managementRouteRequest()) return;
    if (openWindow_) openWindow_();
}

}  // namespace hushwarden
