#include "app/shell/ManagementWindow.h"

#include <algorithm>

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWindow>

#include "app/components/KitColor.h"
#include "app/components/KitEnvironment.h"
#include "app/components/NavigationTabs.h"
#include "app/components/Surfaces.h"
#include "app/components/WindowSheet.h"
#include "app/shell/ShellModel.h"
#include "app/translations/Translate.h"

namespace hushwarden {

TopNavigation::TopNavigation(QWidget* parent)
    : QWidget(parent), bar_(new kit::NavigationTabBar(this)), group_(new QButtonGroup(this)), caption_(new QLabel(this)) {
    setObjectName(QStringLiteral("hushwarden.top-navigation"));
    setAccessibleName(tr("Hushwarden sections"));
    auto* row = new QHBoxLayout(this);
    row->setSpacing(6);
    row->setContentsMargins(18, 9, 18, 9);
    group_->setExclusive(true);
    for (const AppSection section : allAppSections) {
        kit::NavigationTabButton* tab =
            bar_->addTab(QString::fromStdString(title(section)),
                         QString::fromStdString(navigationIdentifier(section)));
        tab->setCheckable(true);
        tab->installEventFilter(this);
        group_->addButton(tab, static_cast<int>(section));
    }
    row->addWidget(bar_);
    caption_->setObjectName(QStringLiteral("hushwarden.top-navigation.status"));
    caption_->setTextFormat(Qt::PlainText);
    caption_->setWordWrap(false);
    caption_->setForegroundRole(QPalette::PlaceholderText);
    QFont small = caption_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    caption_->setFont(small);
    caption_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    caption_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // All the room the tabs leave goes to the status, which stands at the trailing edge.
    row->addWidget(caption_, 1);
    // The bar glides its pill to the clicked tab itself; the window then selects the section.
    connect(bar_, &kit::NavigationTabBar::tabActivated, this,
            [this](int index) { emit sectionSelected(allAppSections.at(static_cast<std::size_t>(index))); });
}

void TopNavigation::setSelection(AppSection section) {
    const int index = static_cast<int>(std::find(allAppSections.begin(), allAppSections.end(), section) -
                                       allAppSections.begin());
    // A page request moves the selection without the glide.
    if (bar_->selectedIndex() != index) bar_->setSelectedIndex(index, false);
    QAbstractButton* button = group_->button(static_cast<int>(section));
    if (button == nullptr) return;
    button->setChecked(true);
    // The arrows move from the tab that has the keyboard, and choose only from a checked one:
    // a page changed from outside (the command line, the tray) takes the keyboard's place in
    // the bar along with it, so Left and Right go on from the section shown.
    QWidget* focused = window()->focusWidget();
    if (focused != nullptr && focused != button && bar_->isAncestorOf(focused)) button->setFocus(Qt::OtherFocusReason);
}

bool TopNavigation::eventFilter(QObject* watched, QEvent* event) {
    // A tab of a section not shown never keeps the keyboard: a sheet that opened over one
    // tab and closes after the page changed (the command line's add) hands it back there, a
    // control that goes (an install done) sends it on to the last tab focused, which Qt keeps
    // as the group's one stop on the Tab chain; the arrows would then move only the ring.
    if (event->type() == QEvent::FocusIn) {
        QAbstractButton* selected = group_->checkedButton();
        if (selected != nullptr && watched != selected && selected->isEnabled() && selected->isVisible()) {
            selected->setFocus(static_cast<QFocusEvent*>(event)->reason());
        }
    }
    return QWidget::eventFilter(watched, event);
}

kit::NavigationTabButton* TopNavigation::tab(AppSection section) const {
    return static_cast<kit::NavigationTabButton*>(group_->button(static_cast<int>(section)));
}

void TopNavigation::setStatusText(const std::string& text) {
    statusText_ = modelText(text);
    caption_->setToolTip(statusText_);
    caption_->setAccessibleName(statusText_);
    elideCaption();
}

void TopNavigation::elideCaption() {
    // One line, cut short rather than wrapped, so the tabs keep their place.
    const int width = std::max(0, caption_->width());
    caption_->setText(caption_->fontMetrics().elidedText(statusText_, Qt::ElideRight, width));
}

void TopNavigation::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elideCaption();
}

void TopNavigation::paintEvent(QPaintEvent*) {
    // A thin glass over the window's canvas, washed darker in the dark scheme and lighter
    // in the light one.
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    QPainter painter(this);
    painter.fillRect(rect(), kit::materialColor(kit::Material::ultraThin, env));
    painter.fillRect(rect(), env.dark() ? kit::at(kit::black(), 0.12) : kit::at(kit::white(), 0.16));
}

namespace {

// A hairline in the text colour at low opacity, so it reads in both schemes.
class Divider final : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("hushwarden.top-navigation.divider"));
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor line = palette().color(QPalette::WindowText);
        line.setAlphaF(0.14);
        painter.fillRect(rect(), line);
    }
};

}  // namespace

std::unique_ptr<QWidget> placeholderPage(AppSection section, SectionContext&) {
    auto page = std::make_unique<QWidget>();
    page->setObjectName(QStringLiteral("hushwarden.page.") + QString::fromUtf8(caseName(section).data()));
    auto* layout = new QVBoxLayout(page.get());
    auto* heading = new QLabel(QString::fromStdString(title(section)), page.get());
    heading->setTextFormat(Qt::PlainText);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    heading->setFont(font);
    auto* note = new QLabel(ManagementWindow::tr("This page is not part of this build yet."), page.get());
    note->setTextFormat(Qt::PlainText);
    note->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(heading);
    layout->addWidget(note);
    layout->addStretch(1);
    layout->setContentsMargins(24, 20, 24, 20);
    return page;
}

ManagementWindow::ManagementWindow(ShellModel& model, PageFactory pages, QWidget* parent)
    : QWidget(parent), model_(model), pages_(std::move(pages)), navigation_(nullptr), stack_(nullptr) {
    setWindowTitle(QStringLiteral("Hushwarden"));
    setMinimumSize(minimumWidth, minimumHeight);
    // Ctrl+W closes the window, as every window on the desktop does; not while a sheet is up,
    // which ends by its own buttons.
    auto* closeKey = new QShortcut(QKeySequence::Close, this);
    connect(closeKey, &QShortcut::activated, this, [this] {
        if (kit::WindowSheet::topSheet(*this) == nullptr) close();
    });
    // Ctrl+F finds a variable wherever the person is: the Variables page answers it with its
    // own search; from another page the window goes there first. Not while a sheet is up.
    findKey_ = new QShortcut(QKeySequence::Find, this);
    connect(findKey_, &QShortcut::activated, this, [this] {
        if (kit::WindowSheet::topSheet(*this) != nullptr) return;
        selectSection(AppSection::warden);
        emit searchRequested();
    });
    resize(idealWidth, minimumHeight);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The strip and the pages take the accent made readable on the scheme; the canvas the
    // window draws behind them, and the sheets over them, take the accent itself.
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("hushwarden.management-content"));
    kit::followReadableAccent(content);
    outer->addWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    navigation_ = new TopNavigation(content);
    layout->addWidget(navigation_);
    layout->addWidget(new Divider(content));
    stack_ = new QStackedWidget(content);
    stack_->setObjectName(QStringLiteral("hushwarden.pages"));
    layout->addWidget(stack_, 1);

    connect(navigation_, &TopNavigation::sectionSelected, this, &ManagementWindow::selectSection);
    connect(&model_, &ShellModel::stateChanged, this, &ManagementWindow::refreshStatus);
    connect(&model_, &ShellModel::managementRouteRequestChanged, this, &ManagementWindow::handleManagementRouteRequest);
    connect(&model_, &ShellModel::errorMessageChanged, this, &ManagementWindow::presentErrorIfNeeded);
    connect(&model_, &ShellModel::onboardingChanged, this, &ManagementWindow::refreshOnboarding);
    connect(&model_, &ShellModel::activityUnlockingChanged, this, [this] {
        const bool unlocking = model_.isActivityUnlocking();
        if (wasUnlocking_ && !unlocking) {
            raise();
            activateWindow();
        }
        wasUnlocking_ = unlocking;
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &ManagementWindow::applicationStateChanged);
    // A control that had the keyboard and went (a sheet or the onboarding closing over
    // nothing, a button hidden) leaves it nowhere: the page's start takes it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now == nullptr) keyboardToStartLater();
    });
    wasUnlocking_ = model_.isActivityUnlocking();

    navigation_->setSelection(selectedSection_);
    findKey_->setEnabled(selectedSection_ != AppSection::warden);
    showPage();
    refreshStatus();
    // A request published while the window was closed is applied now.
    handleManagementRouteRequest();
    presentErrorIfNeeded();
}

ManagementWindow::~ManagementWindow() {
    // The keyboard leaves the window's controls as they go: nothing is to take it any more.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    if (errorAlert_) delete errorAlert_.data();
    onboarding_.reset();
    // The pages go while the window is still whole: a page's sheets answer the model on
    // their way out (an open command-line sheet ends as cancelled).
    for (QWidget*& page : builtPages_) {
        delete page;
        page = nullptr;
    }
}

void ManagementWindow::setOnboardingFactory(OnboardingFactory onboarding) {
    onboardingFactory_ = std::move(onboarding);
    refreshOnboarding();
}

void ManagementWindow::refreshOnboarding() {
    const bool wanted = onboardingFactory_ && model_.shouldPresentFirstLaunchOnboarding();
    if (wanted == static_cast<bool>(onboarding_)) return;
    if (wanted) {
        onboarding_ = onboardingFactory_(*this);
        if (onboarding_) {
            onboarding_->show();
            onboarding_->raise();
        }
    } else {
        onboarding_.reset();
        keyboardToStartLater();
    }
    // The onboarding shows failures itself while it is up; the window's alert takes over after.
    presentErrorIfNeeded();
}

void ManagementWindow::selectSection(AppSection section) {
    // The Variables page's own Ctrl+F answers there; two at once would answer neither.
    findKey_->setEnabled(section != AppSection::warden);
    navigation_->setSelection(section);
    if (section == selectedSection_) return;
    const AppSection previous = selectedSection_;
    selectedSection_ = section;
    if (sectionChangeLocksActivity(previous, section)) model_.lockActivity();
    showPage();
    presentErrorIfNeeded();
}

QWidget* ManagementWindow::page() const { return stack_->currentWidget(); }

void ManagementWindow::showPage() {
    const auto index = static_cast<std::size_t>(
        std::find(allAppSections.begin(), allAppSections.end(), selectedSection_) - allAppSections.begin());
    QWidget*& page = builtPages_.at(index);
    if (page == nullptr) {
        SectionContext context{model_, requestsAddVariable_, [this](AppSection to) { selectSection(to); }, *this};
        std::unique_ptr<QWidget> built = pages_ ? pages_(selectedSection_, context) : nullptr;
        if (!built) built = placeholderPage(selectedSection_, context);
        page = built.release();
        stack_->addWidget(page);
    }
    stack_->setCurrentWidget(page);
    keyboardToStartLater();
}

QWidget* ManagementWindow::keyboardStart() const { return navigation_->tab(selectedSection_); }

void ManagementWindow::keyboardToStartLater() {
    QMetaObject::invokeMethod(this, &ManagementWindow::keyboardToStartIfLost, Qt::QueuedConnection);
}

void ManagementWindow::keyboardToStartIfLost() {
    // Only a window that has the keyboard and lost it in itself: sheets, the onboarding and
    // dialogs place it themselves.
    if (!isVisible() || !isActiveWindow() || QApplication::focusWidget() != nullptr) return;
    if (onboarding_ || kit::WindowSheet::topSheet(*this) != nullptr || QApplication::activeModalWidget() != nullptr) {
        return;
    }
    QWidget* start = keyboardStart();
    if (start != nullptr && start->isEnabled() && start->isVisible()) start->setFocus(Qt::OtherFocusReason);
}

void ManagementWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) keyboardToStartLater();
}

void ManagementWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (QWindow* handle = windowHandle(); handle != nullptr && handle != keysFiltered_) {
        handle->installEventFilter(this);
        keysFiltered_ = handle;
    }
}

bool ManagementWindow::eventFilter(QObject* watched, QEvent* event) {
    // The desktop takes the keyboard from a closed window only once it has handled the close:
    // keys typed meanwhile (the next command, for the terminal) arrive after the window went
    // and would land in the field that had the keyboard, in a draft the person cannot see.
    if (watched == keysFiltered_ && !isVisible()) {
        switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::InputMethod: return true;
            default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ManagementWindow::paintEvent(QPaintEvent* event) {
    // The accent canvas behind every page; the pages draw no background of their own here.
    // Its gradients are drawn once per size and appearance, and every repaint (a change of
    // section, a row that changes) copies the part it needs.
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    const qreal ratio = devicePixelRatioF();
    const QScreen* shownOn = screen();
    const QSize screens = shownOn != nullptr ? shownOn->virtualGeometry().size() : size();
    if (width() > screens.width() || height() > screens.height()) {
        // Larger than the screens (a size the window was never meant to take): no canvas of
        // its size, only the part asked for, drawn where it shows.
        canvas_ = QPixmap();
        canvasEnvironment_.reset();
        QPainter painter(this);
        painter.setClipRect(event->rect());
        kit::paintCanvas(painter, QRectF(rect()), env, env.accent);
    } else {
        if (!canvasEnvironment_ || *canvasEnvironment_ != env || canvas_.size() != size() * ratio) {
            canvas_ = QPixmap(size() * ratio);
            canvas_.setDevicePixelRatio(ratio);
            canvas_.fill(Qt::transparent);
            QPainter painter(&canvas_);
            kit::paintCanvas(painter, QRectF(rect()), env, env.accent);
            canvasEnvironment_ = env;
        }
        QPainter painter(this);
        painter.drawPixmap(event->rect(), canvas_,
                           QRectF(QPointF(event->rect().topLeft()) * ratio, QSizeF(event->rect().size()) * ratio));
    }
    if (errorAlertAwaitsScreen_) {
        errorAlertAwaitsScreen_ = false;
        QMetaObject::invokeMethod(this, &ManagementWindow::presentErrorIfNeeded, Qt::QueuedConnection);
    }
}

void ManagementWindow::refreshStatus() { navigation_->setStatusText(model_.protectionStatus().text()); }

void ManagementWindow::handleManagementRouteRequest() {
    const auto request = model_.managementRouteRequest();
    if (!request) return;
    const RouteEffect effect = routeEffect(request->route);
    if (effect.requestsAddVariable) requestsAddVariable_ = true;
    selectSection(effect.section);
    model_.acknowledgeManagementRouteRequest(*request);
    // A variables page that was already built answers the flag now; one built just above
    // answered it when it was made.
    if (requestsAddVariable_) emit addVariableRequested();
    if (effect.showsShellIntegration) emit shellIntegrationRequested();
}

void ManagementWindow::presentErrorIfNeeded() {
    const auto message = model_.errorMessage();
    if (!showsErrorAlert(message, selectedSection_) || onboarding_) {
        // The message went away (or the Terminals page shows it): the alert goes too,
        // without clearing anything.
        if (errorAlert_) {
            QMessageBox* alert = errorAlert_;
            errorAlert_ = nullptr;
            alert->disconnect(this);
            alert->done(0);
            alert->deleteLater();
        }
        return;
    }
    const QString text = QString::fromStdString(errorAlertMessage(message, model_.agentStartFailed(), model_.agentObstacle(),
                                                                     model_.homeDirectory()));
    if (errorAlert_) {
        errorAlert_->setText(text);
        return;
    }
    // A window not on screen (still being built at start, or in the tray) would leave its
    // alert alone at the desktop's corner, blocking the window behind it and out of the
    // keyboard's reach: it opens over the window once that is on screen where the window
    // manager placed it.
    if (!isVisible() || windowHandle() == nullptr || !windowHandle()->isExposed()) {
        errorAlertAwaitsScreen_ = true;
        return;
    }
    auto* alert = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(errorAlertTitle.data()), text,
                                  QMessageBox::Ok, this);
    alert->setObjectName(QStringLiteral("hushwarden.error-alert"));
    alert->setTextFormat(Qt::PlainText);
    alert->setWindowModality(Qt::WindowModal);
    errorAlert_ = alert;
    // Closing it by any means clears the message.
    connect(alert, &QDialog::finished, this, [this, alert] {
        if (errorAlert_ == alert) errorAlert_ = nullptr;
        alert->deleteLater();
        model_.clearErrorMessage();
    });
    alert->open();
    alert->raise();
    alert->activateWindow();
}

void ManagementWindow::applicationStateChanged(Qt::ApplicationState state) {
    if (applicationStateLocksActivity(state == Qt::ApplicationActive, model_.isActivityUnlocking())) {
        model_.lockActivity();
    }
}

void ManagementWindow::closeEvent(QCloseEvent* event) {
    if (kit::WindowSheet::topSheet(*this) != nullptr) {
        // Closing would throw away what the sheet holds (a half-typed variable, a command-line
        // request waiting for its answer): the window goes to the tray instead and comes back
        // from there with the sheet as it was.
        event->ignore();
        model_.lockActivity();
        hide();
        return;
    }
    if (!lockedOnClose_) {
        lockedOnClose_ = true;
        model_.lockActivity();
    }
    QWidget::closeEvent(event);
}

}  // namespace hushwarden
