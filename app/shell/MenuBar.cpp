#include "app/shell/MenuBar.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/shell/ShellIcons.h"
#include "app/shell/ShellModel.h"

namespace hushwarden {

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
        if (entry.action == MenuAction::quit) action->setShortcut(QKeySequence::Quit);
        if (entry.action != MenuAction::none) {
            connect(action, &QAction::triggered, this, [this, entry] { trigger(entry); });
        }
    }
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
