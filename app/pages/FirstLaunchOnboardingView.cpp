#include "app/pages/FirstLaunchOnboardingView.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/components/KitAccessibility.h"
#include "app/components/KitColor.h"
#include "app/components/KitLook.h"
#include "app/components/KitShapes.h"
#include "app/components/KitSymbols.h"
#include "app/components/Panels.h"
#include "app/components/KitTransitions.h"
#include "app/components/Surfaces.h"
#include "app/components/WindowSheet.h"
#include "app/pages/PageWidgets.h"
#include "app/pages/TerminalListModel.h"

namespace hushwarden {

namespace {

// The texts of this page, looked up under the "FirstLaunchOnboardingView" translation context.
struct OnboardingViewText {
    Q_DECLARE_TR_FUNCTIONS(FirstLaunchOnboardingView)
};

QFrame* divider() { return pageDivider(); }

// A step changes inside a 0.18 s ease-in-out: the new step fades in while sliding the last
// few pixels from the side it comes from (forward: the trailing side). With reduced motion it
// simply stands there.
void bringInStep(QWidget& steps, int direction) {
    if (direction == 0 || kit::kitEnvironment(&steps).reduceMotion) return;
    constexpr qreal kSlide = 24;
    const qreal trailing = steps.layoutDirection() == Qt::RightToLeft ? -1 : 1;
    kit::arrive(&steps, QPointF(direction > 0 ? kSlide * trailing : -kSlide * trailing, 0), kit::Motion::easeInOut(0.18));
}

// One step of the indicator: the number (a check mark once done) and the title; the
// current step stands on a capsule of thin glass washed with the accent.
class StepPill final : public QWidget {
public:
    StepPill() {
        setFixedHeight(30);
        setFocusPolicy(Qt::NoFocus);
    }

    void setStep(int number, const QString& title, PillState state) {
        number_ = number;
        title_ = title;
        state_ = state;
        const QFont f = titleFont();
        setMinimumWidth(kLeading + kSymbol + kSpacing + QFontMetrics(f).horizontalAdvance(title_) + kLeading);
        updateGeometry();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const kit::KitEnvironment env = kit::kitEnvironment(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (state_ == PillState::current) {
            const QRectF bounds(rect());
            const QPainterPath capsule = kit::continuousRoundedRect(bounds, bounds.height() / 2);
            p.fillPath(capsule, kit::materialColor(kit::Material::thin, env));
            p.fillPath(capsule, kit::at(env.accent, env.dark() ? 0.16 : 0.09));
            kit::strokeOutline(p, capsule, kit::at(kit::mix(env.accent, kit::white(), 0.18), env.dark() ? 0.5 : 0.32));
        }
        const QColor symbolColor = state_ == PillState::upcoming ? textColor(TextTone::secondary, env) : env.readable();
        const QRectF symbolBox(kLeading, (height() - kSymbol) / 2.0, kSymbol, kSymbol);
        if (state_ == PillState::completed) {
            kit::paintSymbol(p, "checkmark", symbolBox, symbolColor);
        } else {
            // The step's number in a ring, as "1.circle" draws it.
            p.setPen(QPen(symbolColor, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(symbolBox.adjusted(0.65, 0.65, -0.65, -0.65));
            QFont small = kit::kitFont(kit::TextStyle::caption, QFont::DemiBold);
            small.setPixelSize(9);
            p.setFont(small);
            p.drawText(symbolBox, Qt::AlignCenter, QString::number(number_));
        }
        p.setFont(titleFont());
        p.setPen(textColor(state_ == PillState::current ? TextTone::primary : TextTone::secondary, env));
        const qreal textLeft = symbolBox.right() + kSpacing;
        p.drawText(QRectF(textLeft, 0, width() - textLeft - kLeading, height()), Qt::AlignVCenter | Qt::AlignLeft, title_);
    }

private:
    static constexpr int kLeading = 10;
    static constexpr int kSymbol = 14;
    static constexpr int kSpacing = 6;

    [[nodiscard]] QFont titleFont() const {
        return kit::kitFont(kit::TextStyle::caption, state_ == PillState::current ? QFont::DemiBold : QFont::Normal);
    }

    int number_ = 1;
    QString title_;
    PillState state_ = PillState::upcoming;
};

// The row of pills on an ultra-thin glass capsule.
class StepTrack final : public QWidget {
public:
    StepTrack() { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); }

protected:
    void paintEvent(QPaintEvent*) override {
        const QRectF bounds(rect());
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(kit::continuousRoundedRect(bounds, bounds.height() / 2),
                   kit::materialColor(kit::Material::ultraThin, kit::kitEnvironment(this)));
    }
};

// Several views in one place, one shown at a time. Unlike a stacked widget, only the shown one
// counts toward the size, so a short state never scrolls for the length of a longer one.
class ShownOne final : public QWidget {
public:
    ShownOne() {
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
    }
    void addWidget(QWidget* view) {
        views_.push_back(view);
        layout_->addWidget(view);
        view->setVisible(views_.size() == 1);
    }
    void setCurrentIndex(int index) {
        for (std::size_t i = 0; i < views_.size(); ++i) views_[i]->setVisible(static_cast<int>(i) == index);
    }
    [[nodiscard]] QWidget* widget(int index) const { return views_.at(static_cast<std::size_t>(index)); }
    [[nodiscard]] QWidget* currentWidget() const {
        for (QWidget* view : views_) {
            if (!view->isHidden()) return view;
        }
        return nullptr;
    }

private:
    QVBoxLayout* layout_;
    std::vector<QWidget*> views_;
};

QWidget* heading(const QString& text, const char* symbol, const char* identifier) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new SymbolView(symbol, TextTone::readableAccent, 24));
    auto* label = new PlainLabel(text);
    label->setPointSizeDelta(5, true);
    setIdentifier(*label, identifier);
    layout->addWidget(label, 1);
    return row;
}

// The application's icon as the desktop knows it (the window icon), in a frame of its own; a
// picture only, so a screen reader passes over it to the headline.
class ApplicationIconView final : public QWidget {
public:
    ApplicationIconView() {
        setObjectName(QStringLiteral("hushwarden.onboarding.welcome.icon"));
        setFixedSize(58, 58);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        kit::markDecorative(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QGuiApplication::windowIcon().paint(&painter, rect());
    }
};

QWidget* welcomeStep() {
    auto* page = new QWidget;
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(28, 24, 28, 24);
    row->setSpacing(28);
    auto* left = new QVBoxLayout;
    left->setSpacing(12);
    auto* headline = new PlainLabel(OnboardingViewText::tr("Keep environment values protected until you need them"));
    headline->setPointSizeDelta(5, true);
    setIdentifier(*headline, "hushwarden.onboarding.welcome.headline");
    auto* body = new PlainLabel(
        OnboardingViewText::tr("Hushwarden encrypts environment values with a key held in secure key storage. Approved local zsh sessions "
           "can request only permitted variable names. Release protection controls when computer authentication is "
           "required."));
    body->setSecondary(true);
    // The row is centred vertically: the texts stand level with the feature list.
    left->addStretch();
    if (!QGuiApplication::windowIcon().isNull()) left->addWidget(new ApplicationIconView, 0, Qt::AlignLeading);
    left->addWidget(headline);
    left->addWidget(body);
    left->addStretch();
    row->addLayout(left, 1);

    auto* features = new kit::GlassListSurface;
    features->setFixedWidth(300);
    auto* column = new QVBoxLayout(features);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const std::array<std::pair<const char*, std::array<QString, 2>>, 3> rows{{
        {"doc.badge.ellipsis", {OnboardingViewText::tr("Values stay out of project files"),
         OnboardingViewText::tr(".env.warden contains variable names only—never values.")}},
        {"macwindow.badge.checkmark", {OnboardingViewText::tr("You choose terminal access"),
         OnboardingViewText::tr("Only terminal apps you approve can request protected values through local zsh sessions.")}},
        {"network.slash", {OnboardingViewText::tr("SSH and nested shells are blocked"),
         OnboardingViewText::tr("Hushwarden blocks SSH and shells started inside another shell.")}},
    }};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) column->addWidget(divider());
        auto* feature = new QHBoxLayout;
        feature->setContentsMargins(14, 14, 14, 14);
        feature->setSpacing(12);
        auto* symbol = new SymbolView(rows[i].first, TextTone::readableAccent, 28, nullptr, 20);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* title = new PlainLabel(rows[i].second[0]);
        QFont f = title->font();
        f.setBold(true);
        title->setFont(f);
        auto* detail = new PlainLabel(rows[i].second[1]);
        detail->setSecondary(true);
        detail->setPointSizeDelta(-1);
        texts->addWidget(title);
        texts->addWidget(detail);
        feature->addWidget(symbol, 0, Qt::AlignTop);
        feature->addLayout(texts, 1);
        column->addLayout(feature);
    }
    row->addWidget(features, 0, Qt::AlignVCenter);
    return page;
}

}  // namespace

FirstLaunchOnboardingView::FirstLaunchOnboardingView(OnboardingPageModel& model, PageContext context,
                                                     ProgramFilePicker picker, QWidget* parent)
    : QWidget(parent), model_(model), context_(std::move(context)), picker_(std::move(picker)) {
    setObjectName(QStringLiteral("hushwarden.onboarding"));
    resize(size());

    // Header: step pills and "Set Up Later".
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(16);
    indicator_ = new StepTrack;
    setIdentifier(*indicator_, "hushwarden.onboarding.step-indicator");
    auto* pillRow = new QHBoxLayout(indicator_);
    pillRow->setContentsMargins(3, 3, 3, 3);
    pillRow->setSpacing(3);
    for (std::size_t i = 0; i < allOnboardingSteps.size(); ++i) {
        auto* pill = new StepPill;
        pillRow->addWidget(pill);
        pills_.push_back(pill);
    }
    headerRow->addWidget(indicator_, 0, Qt::AlignVCenter);
    headerRow->addStretch();
    auto* later = kit::makeButton(OnboardingViewText::tr("Set Up Later"), kit::ButtonRole::secondary, true);
    later_ = later;
    later->setToolTip(OnboardingViewText::tr("Close setup and keep the management window open."));
    later->setAccessibleDescription(later->toolTip());
    setIdentifier(*later, "hushwarden.onboarding.later");
    headerRow->addWidget(later, 0, Qt::AlignVCenter);

    steps_ = new QWidget;
    auto* stepColumn = new QVBoxLayout(steps_);
    stepColumn->setContentsMargins(0, 0, 0, 0);
    stepPages_.push_back(welcomeStep());

    // Connect zsh.
    auto* shell = new QWidget;
    auto* shellColumn = new QVBoxLayout(shell);
    shellColumn->setContentsMargins(28, 28, 28, 28);
    shellColumn->setSpacing(18);
    shellColumn->addWidget(heading(OnboardingViewText::tr("Connect Hushwarden to zsh"), "terminal", "hushwarden.onboarding.step.shell"));
    auto* shellText = new PlainLabel(
        OnboardingViewText::tr("Install the signed helper, hush-warden management command, zsh plugin, and command completion. Hushwarden "
           "only adds a marked block to the startup file below, to load the plugin, and to each .zshenv zsh reads first, so "
           "a zsh started by exec drops a granted folder's values before your lines use them."));
    shellText->setSecondary(true);
    shellColumn->addWidget(shellText);
    auto* startup = new kit::GlassListSurface;
    auto* startupColumn = new QVBoxLayout(startup);
    startupColumn->setContentsMargins(0, 0, 0, 0);
    startupColumn->setSpacing(0);
    auto* fileRow = new QHBoxLayout;
    fileRow->setContentsMargins(14, 14, 14, 14);
    fileRow->addWidget(new PlainLabel(OnboardingViewText::tr("Startup file")));
    fileRow->addSpacing(16);
    auto* path = new ElidedLabel(verbatim(model_.zshrcPath()), Qt::ElideMiddle);
    path->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setIdentifier(*path, "hushwarden.onboarding.zsh-startup-file");
    // zsh is asked off the window's thread: its answer may come after the page is made.
    connect(&model_, &TerminalPageModel::zshrcPathChanged, path,
            [this, path] { path->setText(verbatim(model_.zshrcPath())); });
    fileRow->addWidget(path, 1);
    startupColumn->addLayout(fileRow);
    startupColumn->addWidget(divider());
    auto* noteRow = new QHBoxLayout;
    noteRow->setContentsMargins(14, 14, 14, 14);
    noteRow->setSpacing(12);
    noteRow->addWidget(new SymbolView("checkmark.shield", TextTone::readableAccent, 18));
    auto* note = new PlainLabel(OnboardingViewText::tr("No protected value is written to the startup file or plugin."));
    note->setSecondary(true);
    noteRow->addWidget(note, 1);
    startupColumn->addLayout(noteRow);
    shellColumn->addWidget(startup);
    shellStatus_ = new PlainLabel;
    shellColumn->addWidget(shellStatus_);
    install_ = kit::makeButton(QString(), kit::ButtonRole::primary);
    setIdentifier(*install_, "hushwarden.onboarding.install-zsh");
    shellColumn->addWidget(install_, 0, Qt::AlignLeft);
    shellColumn->addStretch();
    stepPages_.push_back(shell);

    // Choose terminals.
    auto* terminals = new QWidget;
    auto* terminalsColumn = new QVBoxLayout(terminals);
    terminalsColumn->setContentsMargins(28, 28, 28, 28);
    terminalsColumn->setSpacing(16);
    terminalsColumn->addWidget(heading(OnboardingViewText::tr("Choose terminal apps"), "macwindow", "hushwarden.onboarding.step.terminals"));
    auto* terminalsText = new PlainLabel(
        OnboardingViewText::tr("Turn on only the terminal apps you use. By default, each release of protected values requires computer "
           "authentication. You can change Release protection later in Settings."));
    terminalsText->setSecondary(true);
    terminalsColumn->addWidget(terminalsText);
    auto* body = new ShownOne;
    terminalBody_ = body;
    auto* failure = makeStatePanel(OnboardingViewText::tr("Terminal approvals couldn’t be loaded"), "exclamationmark.shield.fill",
                                   StateTone::warning, OnboardingViewText::tr("Requests for protected values remain blocked."), {},
                                   /*inset=*/true);
    setIdentifier(*failure, "hushwarden.onboarding.terminals.failure");
    terminalList_ = new kit::GlassListSurface;
    auto* terminalColumn = new QVBoxLayout(terminalList_);
    terminalColumn->setContentsMargins(0, 0, 0, 0);
    terminalColumn->setSpacing(0);
    // Rows are only their switches here: choosing a row is the full page's.
    terminalRows_ = new TerminalList(TerminalRowLayout{14, 10, 30, 0, false, 52});
    terminalRows_->setAccessibleName(OnboardingViewText::tr("Choose terminal apps"));
    setIdentifier(*terminalRows_, "hushwarden.onboarding.terminals.list");
    terminalRows_->onFlipped = [this](const ApprovedTerminal& terminal, bool on) {
        if (on) {
            pendingTerminalApproval_ = terminal;
        } else {
            model_.setTerminalEnabled(terminal, false);
        }
        scheduleRebuild();
    };
    // The list is as tall as its rows where the step has the room, and scrolls within beyond.
    terminalRows_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    terminalRows_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    terminalColumn->addWidget(terminalRows_);
    auto* empty = makeStatePanel(OnboardingViewText::tr("No terminal apps found"), "macwindow.badge.plus", StateTone::neutral,
                                 OnboardingViewText::tr("Open Approved Terminals to choose a signed app or executable."), {},
                                 /*inset=*/true);
    empty->setMinimumHeight(170);
    setIdentifier(*empty, "hushwarden.onboarding.terminals.empty");
    body->addWidget(failure);
    body->addWidget(terminalList_);
    body->addWidget(empty);
    terminalsColumn->addWidget(terminalBody_);
    auto* summary = new QHBoxLayout;
    countLines_ = new PlainLabel;
    countLines_->setSecondary(true);
    countLines_->setPointSizeDelta(-1);
    setIdentifier(*countLines_, "hushwarden.onboarding.approved-count");
    summary->addWidget(countLines_, 1);
    review_ = kit::makeButton(OnboardingViewText::tr("Review Terminal Apps…"), kit::ButtonRole::secondary, true);
    setIdentifier(*review_, "hushwarden.onboarding.review-terminals");
    summary->addWidget(review_);
    terminalsColumn->addLayout(summary);
    terminalsColumn->addStretch();
    stepPages_.push_back(terminals);

    // Only the step shown is laid out (the others are hidden), so a short step never scrolls
    // for the length of a longer one; the steps fill the height the sheet gives them. The
    // later steps are hidden before the scroll area first measures the column, which would
    // otherwise lay all of them out while the window is being built.
    for (QWidget* page : stepPages_) {
        if (page != stepPages_.front()) page->hide();
        stepColumn->addWidget(page);
    }
    auto* scroll = new QScrollArea;
    // It takes focus to scroll by keyboard, so a screen reader announces it.
    scroll->setAccessibleName(OnboardingViewText::tr("Setup steps"));
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    blendScrolling(scroll);
    scroll->setWidget(steps_);
    scroll_ = scroll;

    auto* footer = new QWidget;
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(0, 0, 0, 0);
    footerRow->setSpacing(10);
    back_ = kit::makeButton(OnboardingViewText::tr("Back"), kit::ButtonRole::secondary);
    setIdentifier(*back_, "hushwarden.onboarding.back");
    forward_ = kit::makeButton(QString(), kit::ButtonRole::primary);
    forwardAlternate_ = kit::makeButton(QString(), kit::ButtonRole::secondary);
    forwardAlternate_->hide();
    footerRow->addWidget(back_);
    footerRow->addStretch();
    footerRow->addWidget(forward_);
    footerRow->addWidget(forwardAlternate_);

    auto* scaffold = new kit::ModalScaffold(header, scroll, footer, this);
    // The header and the footer take their bands' whole width: the pills at the leading edge
    // and "Set Up Later" at the trailing one, "Back" apart from the forward button.
    for (QWidget* band : {scaffold->headerBand(), scaffold->footerBand()}) {
        if (auto* row = qobject_cast<QBoxLayout*>(band->layout())) {
            for (int i = 0; i < row->count(); ++i) {
                QWidget* part = row->itemAt(i)->widget();
                row->setStretch(i, part == header || part == footer ? 1 : 0);
            }
        }
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(scaffold);

    connect(later, &QAbstractButton::clicked, this, [this] { model_.completeFirstLaunchOnboarding(); });
    connect(back_, &QAbstractButton::clicked, this, [this] { setStep(previousStep(step_)); });
    for (kit::StyledButton* forward : {forward_, forwardAlternate_}) {
        connect(forward, &QAbstractButton::clicked, this, [this] {
            if (onboardingFooter(step_, model_.isShellIntegrationInstalled()).finishes) {
                model_.completeFirstLaunchOnboarding();
            } else {
                setStep(nextStep(step_));
            }
        });
    }
    connect(install_, &QAbstractButton::clicked, this, [this] { model_.installShellIntegration(); });
    connect(review_, &QAbstractButton::clicked, this, [this] {
        if (terminalsSheet_) return;
        auto* page = new TerminalsTab(model_, /*isEmbedded=*/false, context_, picker_);
        terminalsSheet_ = new PageSheet(page, QSize(680, 540).boundedTo(window()->size()), window());
        page->setOnDone([this] {
            if (terminalsSheet_) terminalsSheet_->deleteLater();
        });
        // "Done" is the page's only way back: Return and Escape both take it.
        terminalsSheet_->setDefaultButton(page->doneButton());
        connect(terminalsSheet_, &kit::WindowSheet::dismissRequested, page->doneButton(), &QAbstractButton::click);
    });
    // One redraw after any number of changes; the rows follow the terminals one by one.
    for (const auto signal : TerminalPageModel::changeSignals()) connect(&model_, signal, this, [this] { scheduleRebuild(); });
    // Tab goes as a person reads: the header, the step, the footer.
    setReadingOrder({later_, scroll, install_, terminalRows_, review_, back_, forward_, forwardAlternate_});
    setStep(OnboardingStep::welcome);
}

void FirstLaunchOnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    attachToSheet();
}

// The sheet that shows the view takes Return for the step's default button. Escape does
// nothing: setup ends only by its own buttons, so a stray key never puts it off for good.
// The window may come on screen after the sheet took the keyboard without knowing the
// default button: the step gives it to its own control then.
void FirstLaunchOnboardingView::attachToSheet() {
    kit::WindowSheet* sheet = nullptr;
    for (QWidget* up = parentWidget(); up != nullptr && sheet == nullptr; up = up->parentWidget()) {
        sheet = qobject_cast<kit::WindowSheet*>(up);
    }
    if (sheet == sheet_) return;
    sheet_ = sheet;
    if (sheet_ == nullptr) return;
    sheet_->setDefaultButton(onboardingFooter(step_, model_.isShellIntegrationInstalled()).forwardIsDefault ? forward_
                                                                                                            : nullptr);
    focusStep();
}

FirstLaunchOnboardingView::~FirstLaunchOnboardingView() {
    // The sheets live on the window, not on this view.
    if (reviewSheet_) delete reviewSheet_.data();
    if (terminalsSheet_) delete terminalsSheet_.data();
}

void FirstLaunchOnboardingView::setStep(OnboardingStep step) {
    const int direction = static_cast<int>(step) - static_cast<int>(step_);
    step_ = step;
    for (std::size_t i = 0; i < stepPages_.size(); ++i) stepPages_[i]->setVisible(i == static_cast<std::size_t>(step));
    scroll_->verticalScrollBar()->setValue(0);
    bringInStep(*steps_, direction);
    rebuild();
    focusStep();
}

// A new step puts the keyboard on what it asks of the person: the install button, the list of
// terminals, else the forward button.
void FirstLaunchOnboardingView::focusStep() {
    QWidget* first = forward_;
    if (step_ == OnboardingStep::shellIntegration && install_->isEnabled()) first = install_;
    if (step_ == OnboardingStep::approvedTerminals && static_cast<ShownOne*>(terminalBody_)->currentWidget() == terminalList_ &&
        terminalRows_->model()->rowCount() > 0) {
        first = terminalRows_;
    }
    first->setFocus(Qt::OtherFocusReason);
}

void FirstLaunchOnboardingView::scheduleRebuild() {
    rebuildSoon_.request();
}

void FirstLaunchOnboardingView::rebuild() {
    // A button that has the keyboard and goes away (the install button once it runs, "Not Now"
    // turning into "Next") hands it to the forward button, not to whatever follows it.
    QWidget* const focused = window()->focusWidget();
    const bool actionFocused = focused != nullptr && (focused == install_ || focused == forward_ || focused == forwardAlternate_);
    indicator_->setAccessibleName(stepIndicatorLabel(step_));
    for (std::size_t i = 0; i < pills_.size(); ++i) {
        const OnboardingStep pill = allOnboardingSteps[i];
        const PillState state = pillState(pill, step_);
        static_cast<StepPill*>(pills_[i])->setStep(static_cast<int>(i + 1), title(pill), state);
    }

    const bool installed = model_.isShellIntegrationInstalled();
    const bool busy = model_.isUIOperationInProgress();
    const OnboardingShellStatus status = onboardingShellStatus(installed, model_.canInstallShellIntegration(), busy);
    shellStatus_->setVisible(status.kind != OnboardingShellStatus::Kind::none);
    shellStatus_->setText(status.text);
    kit::setLeadingSymbol(*shellStatus_, status.kind == OnboardingShellStatus::Kind::installed
                                             ? "checkmark.circle.fill"
                                             : "exclamationmark.triangle.fill");
    shellStatus_->setTone(status.kind == OnboardingShellStatus::Kind::installed ? TextTone::green : TextTone::orange);
    setIdentifier(*shellStatus_, status.kind == OnboardingShellStatus::Kind::installed
                                     ? "hushwarden.onboarding.shell-installed"
                                     : "hushwarden.onboarding.shell-status");
    install_->setText(status.installButtonTitle);
    install_->setEnabled(status.installButtonEnabled);

    rebuildTerminalRows();
    const std::vector<ApprovedTerminal> terminals = model_.approvedTerminals();
    static_cast<ShownOne*>(terminalBody_)->setCurrentIndex(model_.approvedTerminalsLoadError() ? 0 : (terminals.empty() ? 2 : 1));
    if (const auto error = model_.approvedTerminalsLoadError()) {
        static_cast<ShownOne*>(terminalBody_)->widget(0)->setAccessibleDescription(verbatim(*error));
    }
    QStringList lines;
    for (const QString& line : approvedCountLines(terminals)) lines << line;
    countLines_->setText(lines.join(QStringLiteral("\n")));
    review_->setEnabled(!busy);

    const OnboardingFooter footer = onboardingFooter(step_, installed);
    back_->setVisible(footer.showsBack);
    const kit::ButtonRole forwardRole = footer.forwardIsPrimary ? kit::ButtonRole::primary : kit::ButtonRole::secondary;
    if (forward_->style().role() != forwardRole) std::swap(forward_, forwardAlternate_);
    forwardAlternate_->hide();
    forwardAlternate_->setObjectName(QString());
    forward_->show();
    forward_->setText(footer.forwardTitle);
    setIdentifier(*forward_, footer.forwardIdentifier);
    if (sheet_) sheet_->setDefaultButton(footer.forwardIsDefault ? forward_ : nullptr);
    if (actionFocused && (focused == forwardAlternate_ || !focused->isEnabled())) forward_->setFocus(Qt::OtherFocusReason);
    showSheetsAndAlerts();
}

void FirstLaunchOnboardingView::rebuildTerminalRows() {
    terminalRows_->rows().follow(model_.approvedTerminals(), std::nullopt, !model_.isUIOperationInProgress(), context_);
    const int rows = terminalRows_->model()->rowCount();
    const int rowHeight = rows > 0 ? terminalRows_->sizeHintForRow(0) : 0;
    terminalRows_->setMinimumHeight(std::min(rows, 1) * rowHeight + 2 * terminalRows_->frameWidth());
    terminalRows_->setMaximumHeight(rows * rowHeight + 2 * terminalRows_->frameWidth());
}

void FirstLaunchOnboardingView::showSheetsAndAlerts() {
    if (pendingTerminalApproval_ && !reviewSheet_) {
        reviewSheet_ = openTerminalApprovalSheet(
            *this, *pendingTerminalApproval_, context_,
            [this] {
                pendingTerminalApproval_.reset();
                if (reviewSheet_) reviewSheet_->deleteLater();
                scheduleRebuild();
            },
            [this] {
                if (!pendingTerminalApproval_) return;
                const ApprovedTerminal reviewed = *pendingTerminalApproval_;
                pendingTerminalApproval_.reset();
                if (reviewSheet_) reviewSheet_->deleteLater();
                model_.approveTerminal(reviewed);
                scheduleRebuild();
            });
    }
    if (model_.errorMessage() && !errorAlert_) {
        const std::string message = *model_.errorMessage();
        errorAlert_ = openErrorAlert(*this, message.empty() ? OnboardingViewText::tr("Unknown error") : modelText(message),
                                     [this] { model_.clearErrorMessage(); });
    }
}

}  // namespace hushwarden
