#include "app/shell/ManagementWindow.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/shell/ShellModel.h"

namespace hushwarden {

TopNavigation::TopNavigation(QWidget* parent) : QWidget(parent), group_(new QButtonGroup(this)), caption_(new QLabel(this)) {
    setObjectName(QStringLiteral("hushwarden.top-navigation"));
    setAccessibleName(QStringLiteral("Hushwarden sections"));
    auto* row = new QHBoxLayout(this);
    row->setSpacing(6);
    row->setContentsMargins(18, 9, 18, 9);
    group_->setExclusive(true);
    for (const AppSection section : allAppSections) {
        auto* button = new QToolButton(this);
        button->setText(QString::fromUtf8(title(section).data(), static_cast<int>(title(section).size())));
        button->setObjectName(QString::fromStdString(navigationIdentifier(section)));
        button->setAccessibleName(button->text());
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        styleTab(*button);
        group_->addButton(button, static_cast<int>(section));
        row->addWidget(button);
    }
    row->addStretch(1);
    caption_->setObjectName(QStringLiteral("hushwarden.top-navigation.status"));
    caption_->setTextFormat(Qt::PlainText);
    caption_->setWordWrap(false);
    caption_->setForegroundRole(QPalette::PlaceholderText);
    QFont small = caption_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    caption_->setFont(small);
    caption_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    caption_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(caption_, 2);
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
        emit sectionSelected(static_cast<AppSection>(id));
    });
}

void TopNavigation::styleTab(QToolButton& button) {
    // The selected tab carries the accent, so it reads at a glance in both schemes. A style
    // sheet takes the palette's colours when it is set, so it is set again whenever the
    // palette changes (a change of appearance while the window is open).
    button.setStyleSheet(QString());
    button.setStyleSheet(QStringLiteral(
        "QToolButton { padding: 4px 10px; border: none; border-radius: 6px; }"
        "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text); }"
        "QToolButton:hover:!checked { background: palette(midlight); }"));
}

void TopNavigation::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    for (QAbstractButton* button : group_->buttons()) {
        if (auto* tool = qobject_cast<QToolButton*>(button)) styleTab(*tool);
    }
}

void TopNavigation::setSelection(AppSection section) {
    if (QAbstractButton* button = group_->button(static_cast<int>(section))) button->setChecked(true);
}

QToolButton* TopNavigation::tab(AppSection section) const {
    return qobject_cast<QToolButton*>(group_->button(static_cast<int>(section)));
}

void TopNavigation::setStatusText(const std::string& text) {
    statusText_ = QString::fromStdString(text);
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
    QPainter painter(this);
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.fillRect(rect(), dark ? QColor(0, 0, 0, static_cast<int>(0.12 * 255)) : QColor(255, 255, 255, static_cast<int>(0.16 * 255)));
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
    auto* heading = new QLabel(QString::fromUtf8(title(section).data()), page.get());
    heading->setTextFormat(Qt::PlainText);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    heading->setFont(font);
    auto* note = new QLabel(QStringLiteral("This page is not part of this build yet."), page.get());
    note->setTextFormat(Qt::PlainText);
    note->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(heading);
    layout->addWidget(note);
    layout->addStretch(1);
    layout->setContentsMargins(24, 20, 24, 20);
    return page;
}

ManagementWindow::ManagementWindow(ShellModel& model, PageFactory pages, QWidget* parent)
    : QWidget(parent), model_(model), pages_(std::move(pages)), navigation_(new TopNavigation(this)),
      layout_(new QVBoxLayout(this)) {
    setWindowTitle(QStringLiteral("Hushwarden"));
    setMinimumSize(minimumWidth, minimumHeight);
    resize(idealWidth, minimumHeight);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->addWidget(navigation_);
    auto* divider = new Divider(this);
    layout_->addWidget(divider);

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
    wasUnlocking_ = model_.isActivityUnlocking();

    navigation_->setSelection(selectedSection_);
    rebuildPage();
    refreshStatus();
    // A request published while the window was closed is applied now.
    handleManagementRouteRequest();
    presentErrorIfNeeded();
}

ManagementWindow::~ManagementWindow() {
    if (errorAlert_) delete errorAlert_.data();
    onboarding_.reset();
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
    }
    // The onboarding shows failures itself while it is up; the window's alert takes over after.
    presentErrorIfNeeded();
}

void ManagementWindow::selectSection(AppSection section) {
    navigation_->setSelection(section);
    if (section == selectedSection_) return;
    const AppSection previous = selectedSection_;
    selectedSection_ = section;
    if (sectionChangeLocksActivity(previous, section)) model_.lockActivity();
    rebuildPage();
    presentErrorIfNeeded();
}

void ManagementWindow::rebuildPage() {
    if (page_) {
        layout_->removeWidget(page_.get());
        page_.reset();
    }
    SectionContext context{model_, requestsAddVariable_, [this](AppSection section) { selectSection(section); }};
    page_ = pages_ ? pages_(selectedSection_, context) : placeholderPage(selectedSection_, context);
    if (!page_) page_ = placeholderPage(selectedSection_, context);
    page_->setParent(this);
    layout_->addWidget(page_.get(), 1);
    page_->show();
}

void ManagementWindow::refreshStatus() { navigation_->setStatusText(model_.protectionStatus().text()); }

void ManagementWindow::handleManagementRouteRequest() {
    const auto request = model_.managementRouteRequest();
    if (!request) return;
    const RouteEffect effect = routeEffect(request->route);
    if (effect.requestsAddVariable) requestsAddVariable_ = true;
    if (effect.section == selectedSection_ && effect.requestsAddVariable) rebuildPage();
    selectSection(effect.section);
    model_.acknowledgeManagementRouteRequest(*request);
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
    const QString text = QString::fromStdString(errorAlertMessage(message));
    if (errorAlert_) {
        errorAlert_->setText(text);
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
}

void ManagementWindow::applicationStateChanged(Qt::ApplicationState state) {
    // The authentication dialog of an unlock takes the focus; that is no reason to lock.
    if (state != Qt::ApplicationActive && !model_.isActivityUnlocking()) model_.lockActivity();
}

void ManagementWindow::closeEvent(QCloseEvent* event) {
    if (!lockedOnClose_) {
        lockedOnClose_ = true;
        model_.lockActivity();
    }
    QWidget::closeEvent(event);
}

}  // namespace hushwarden
