/*
 * Builds the settings page and keeps it in step with the model. SettingsTab creates its rows once,
 * in the constructor; rebuild then takes a snapshot, turns it into a SettingsPresentation and sets
 * texts, visibility and enabled states, so rows are hidden rather than recreated. User actions go
 * the other way: a control calls the model, in some cases after a confirmation box, and the
 * model's changed signal leads to a queued rebuild. The appearance choice is kept apart from this,
 * stored in the preferences and redrawn by its own control. Scrolling to the shell section waits
 * for a visible page, using a flag shared by the show and reveal methods.
 */
#include "app/pages/SettingsViews.h"

#include <QCoreApplication>
#include <QColorDialog>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/pages/PageContext.h"
#include "app/components/AlertKeys.h"
#include "app/components/BusyIndicator.h"
#include "app/components/KitFocus.h"
#include "app/components/KitSymbols.h"
#include "app/components/Surfaces.h"
#include "app/pages/PageWidgets.h"

namespace hushwarden {

namespace {

// The accent swatch: the colour on a small rounded plate, opening the colour chooser. It draws
// the kit's focus ring around the plate, with a gap, so the ring shows on any colour.
class AccentWell final : public QAbstractButton {
public:
    AccentWell() {
        // Leaves room for the focus ring: paintEvent insets the plate by 4 on each side, so 50 by
        // 30 gives a plate of 42 by 22.
        setFixedSize(50, 30);
        // Tab reaches the swatch, but a mouse click does not move the keyboard focus to it.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
        kit::pressOnReturn(this);
    }

    void setColor(const QColor& color) {
        // rebuild passes the accent on every model change, so an unchanged colour must not cause a
        // repaint.
        if (color_ == color) return;
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF plate = QRectF(rect()).adjusted(4, 4, -4, -4);
        // A half-transparent grey edge keeps the plate's outline visible when its colour is close
        // to the background.
        p.setPen(QPen(QColor(127, 127, 127, 120), 1));
        p.setBrush(color_);
        // A pen one unit wide is centred on its path. Moving the path in by half a unit puts the
        // left edge at 4.5, so the stroke covers 4 to 5 instead of straddling two pixels.
        p.drawRoundedRect(plate.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        // Drawn on the full widget rectangle, outside the plate, and in the kit's accent rather
        // than color_, which may be any colour.
        if (kit::showsKeyboardFocus(this)) kit::paintFocusRing(p, QRectF(rect()), 9, kit::kitEnvironment(this).accent);
    }

private:
    // Invalid until the first setColor, which the SettingsTab constructor reaches through its
    // closing rebuild.
    QColor color_;
};

// The texts of this page, looked up under the "SettingsTab" translation context.
struct SettingsViewText {
    // Gives a static tr() with a fixed context, so the helpers and the two small controls share
    // the page's translations instead of looking them up under their own class names.
    Q_DECLARE_TR_FUNCTIONS(SettingsTab)
};

// The alpha is left at its default of 1, so the resulting colour is opaque.
QColor qColorOf(const SrgbColor& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue)); }

// A titled row: the title in the headline font, then the control.
QWidget* titledRow(const QString& title, QWidget* control, const char* identifier = nullptr) {
    // Created without a parent: the caller has to add the row to a layout, which then gives it
    // one. The control passed in becomes a child of the row the same way, so hiding the row hides
    // both.
    auto* row = new QWidget;
    if (identifier) setIdentifier(*row, identifier);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    auto* label = new PlainLabel(title);
    label->setWordWrap(false);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    layout->addWidget(label);
    // Takes up the spare width, which pushes the control to the trailing edge.
    layout->addStretch();
    layout->addWidget(control);
    return row;
}

// One group of the form: an optional header, the rows on a panel, and a footer note.
struct Section {
    QWidget* top;  // the header, or the panel where there is none
    // The surface behind the rows, returned so that a caller can set an identifier on the group as
    // a whole.
    QWidget* panel;
    QVBoxLayout* rows;
};

// Appends the header, the panel, the note and a gap to the page, in that order, so sections appear
// in the order of the calls. The page layout must already belong to a widget, which becomes the
// parent of what is added here. The returned pointers do not own anything.
Section addSection(QVBoxLayout* page, const QString& header, const QString& footer) {
    QWidget* top = nullptr;
    if (!header.isEmpty()) {
        auto* label = new PlainLabel(header);
        label->setSecondary(true);
        label->setPointSizeDelta(-1, true);
        page->addWidget(label);
        top = label;
    }
    auto* panel = new kit::GlassListSurface;
    auto* rows = new QVBoxLayout(panel);
    rows->setContentsMargins(14, 12, 14, 12);
    rows->setSpacing(10);
    page->addWidget(panel);
    auto* note = new PlainLabel(footer);
    note->setSecondary(true);
    note->setPointSizeDelta(-1);
    page->addWidget(note);
    page->addSpacing(10);
    // Without a header the panel stands in for it, so top is never null and can be used as a
    // scroll target.
    return {top != nullptr ? top : panel, panel, rows};
}

// Makes a label with its tone but no text. Several callers leave the text to rebuild, and the
// label gets its parent when it is added to a layout.
PlainLabel* statusLabel(TextTone tone) {
    auto* label = new PlainLabel;
    label->setTone(tone);
    return label;
}

constexpr TextTone kOrange = TextTone::orange;
constexpr TextTone kRed = TextTone::red;
constexpr TextTone kGreen = TextTone::green;

}  // namespace

// ---------------------------------------------------------------------------------

AppearanceControl::AppearanceControl(AppearancePreferences& preferences, std::function<void(AppAppearance)> apply,
                                     QWidget* parent)
    : QWidget(parent), preferences_(preferences), apply_(std::move(apply)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    //: Noun: Dark, light, or system visual style setting.
    control_ = new PageSegmentedControl(SettingsViewText::tr("Appearance"), /*wide=*/false);
    layout->addWidget(control_);
    connect(control_, &PageSegmentedControl::segmentTapped, this, [this](int index) {
        // The index is used directly on allAppAppearances, so appearanceSegments must list its
        // segments in the same order or a tap would store a different appearance from the one
        // shown.
        const AppAppearance chosen = allAppAppearances[static_cast<std::size_t>(index)];
        // Stored before refresh, which reads the selection back from the preferences; the other
        // way round the control would redraw the old choice.
        preferences_.setString(AppearancePreferenceKeys::appearance, rawValue(chosen));
        refresh();
        // The callback may be empty; the choice is then still stored and shown by this control.
        if (apply_) apply_(chosen);
    });
    refresh();
}

// Reads the preferences on every call and keeps no copy, so the stored value is the single source
// for what refresh shows.
AppAppearance AppearanceControl::selection() const { return storedAppAppearance(preferences_); }

void AppearanceControl::refresh() {
    const auto segments = appearanceSegments(selection());
    // The presentation returns a fixed array, so its elements are copied into the container
    // setSegments expects.
    control_->setSegments({segments.begin(), segments.end()});
}

ProtectionLevelControl::ProtectionLevelControl(std::function<void(SecretReleaseProtectionLevel)> onSelect,
                                               QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    //: Noun: Setting that controls authentication for shell secret releases.
    control_ = new PageSegmentedControl(SettingsViewText::tr("Release protection"), /*wide=*/true);
    layout->addWidget(control_);
    // Passes the tapped level on and stores nothing; what the control shows is set through
    // setState. Index 0 stands for requireConfirmation and 1 for whileUnlocked, the order
    // protectionLevelSegments has to follow too. onSelect must not be empty, because calling an
    // empty std::function throws.
    connect(control_, &PageSegmentedControl::segmentTapped, this, [onSelect](int index) {
        onSelect(allReleaseProtectionLevels[static_cast<std::size_t>(index)]);
    });
}

// isEnabled goes by the position in allReleaseProtectionLevels: {true, false} leaves
// requireConfirmation available and disables whileUnlocked.
void ProtectionLevelControl::setState(SecretReleaseProtectionLevel selection, std::array<bool, 2> isEnabled) {
    const auto segments = protectionLevelSegments(selection, isEnabled);
    control_->setSegments({segments.begin(), segments.end()});
}

// ---------------------------------------------------------------------------------

SettingsTab::SettingsTab(SettingsPageModel& model, AppearancePreferences& preferences, bool tracksSettingsWindow,
                         std::function<void(AppAppearance)> applyAppearance, QWidget* parent)
    : QWidget(parent), model_(model) {
    installPageCanvas(this);
    // The form's controls and symbols take the accent made readable on the scheme.
    tintWithReadableAccent(this);
    // As a window of its own the page gets a name, a minimum size and a first size, which the user
    // can change. Inside another window it asks just for a minimum height and leaves the width to
    // its host.
    if (tracksSettingsWindow) {
        setObjectName(QStringLiteral("com.hushwarden.window.settings"));
        setMinimumSize(480, 430);
        resize(520, 640);
    } else {
        setMinimumHeight(430);
    }
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = scroll_ = new QScrollArea;
    // A click on the page gives it the keyboard, to scroll by the arrows and Page keys, and a
    // screen reader announces it by this name; Tab passes it over to the first control, which
    // brings the page along as Tab moves on, rather than ringing the whole page first.
    scroll->setAccessibleName(QCoreApplication::translate("SettingsTab", "Settings"));
    scroll->setFocusPolicy(Qt::ClickFocus);
    // The content follows the width of the view, so long notes wrap. This matters because the
    // horizontal bar is switched off below, and a wider form could not be reached by it.
    scroll->setWidgetResizable(true);
    blendScrolling(scroll);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* page = new QVBoxLayout(content);
    page->setContentsMargins(20, 20, 20, 20);
    page->setSpacing(6);
    // The scroll area takes ownership of the content. QScrollArea expects the content's layout to
    // be set before this call; rows may still be added to that layout afterwards.
    scroll->setWidget(content);

    // Appearance.
    Section look = addSection(page, QString(),
                              //: Sentence: Explains that the appearance color picker stores an opaque base color while design tokens supply opacity.
                              SettingsViewText::tr("The selected color becomes the fully opaque base tint. Hushwarden derives translucent "
                                 "fills, borders, glows, and gradients from it."));
    // The callback is moved into the control, so applyAppearance must not be used after this
    // point.
    appearance_ = new AppearanceControl(preferences, std::move(applyAppearance));
    //: Noun: Dark, light, or system visual style setting.
    look.rows->addWidget(titledRow(SettingsViewText::tr("Appearance"), appearance_, "hushwarden.settings.appearance"));
    accentWell_ = new AccentWell;
    //: Noun: Accessibility label for the app theme color picker.
    accentWell_->setAccessibleName(QCoreApplication::translate("SettingsTab", "Accent tint", "color well"));
    setIdentifier(*accentWell_, "hushwarden.settings.accent-tint");
    //: Noun: Base color used throughout the app's visual theme.
    look.rows->addWidget(titledRow(SettingsViewText::tr("Accent tint"), accentWell_, "hushwarden.settings.accent"));

    // Release protection.
    Section protection = addSection(
        //: Sentence: Explains operations that always retain authentication regardless of the shell release protection level.
        page, QString(), SettingsViewText::tr("Viewing raw values, changing variables, and unlocking Activity always require confirmation."));
    setIdentifier(*protection.panel, "hushwarden.settings.release-protection");
    level_ = new ProtectionLevelControl([this](SecretReleaseProtectionLevel chosen) {
        // Compares with the level in force at the moment of the tap, read afresh from the model,
        // not the one known when the page was built.
        switch (SettingsPagePresenter::levelChosen(chosen, model_.settingsSnapshot().releaseProtectionLevel)) {
        case SettingsPagePresenter::LevelAction::none: break;
        case SettingsPagePresenter::LevelAction::applyRequireConfirmation:
            model_.setReleaseProtectionLevel(SecretReleaseProtectionLevel::requireConfirmation);
            break;
        case SettingsPagePresenter::LevelAction::confirmWhileUnlocked: {
            // open() below returns at once, so the box lives on the heap: it deletes itself when
            // closed, or goes with the page, its parent.
            auto* box = new QMessageBox(QMessageBox::Question, SettingsTexts::whileUnlockedConfirmationTitle(),
                                        SettingsTexts::whileUnlockedConfirmationTitle(), QMessageBox::NoButton, this);
            box->setInformativeText(SettingsTexts::whileUnlockedConfirmationMessage());
            box->setTextFormat(Qt::PlainText);
            box->setWindowModality(Qt::WindowModal);
            box->setAttribute(Qt::WA_DeleteOnClose);
            setIdentifier(*box, "hushwarden.settings.while-unlocked-confirmation");
            answerKeysWithCancel(*box, box->addButton(SettingsViewText::tr("Cancel"), QMessageBox::RejectRole));
            QAbstractButton* use = box->addButton(SettingsTexts::useWhileUnlocked(), QMessageBox::AcceptRole);
            // Compares the clicked button rather than the result code, which does not identify
            // custom buttons. Cancelling or closing the box leaves the level as it was. With the
            // page as context the connection ends if the page is destroyed first.
            connect(box, &QMessageBox::finished, this, [this, box, use] {
                if (box->clickedButton() == use) {
                    model_.setReleaseProtectionLevel(SecretReleaseProtectionLevel::whileUnlocked);
                }
            });
            box->open();
            break;
        }
        }
    });
    // Its segments made now, in the order the page reads, not after the sections below.
    {
        const SettingsSnapshot snapshot = model_.settingsSnapshot();
        level_->setState(snapshot.releaseProtectionLevel, snapshot.canSelectLevel);
    }
    // Title above the control: the two level names need the page's whole width.
    //: Noun: Setting that controls authentication for shell secret releases.
    auto* levelTitle = new PlainLabel(SettingsViewText::tr("Release protection"));
    QFont levelFont = levelTitle->font();
    levelFont.setBold(true);
    levelTitle->setFont(levelFont);
    protection.rows->addWidget(levelTitle);
    // Aligned left so the control keeps its own width instead of being stretched across the panel.
    protection.rows->addWidget(level_, 0, Qt::AlignLeft);
    levelSummary_ = new PlainLabel;
    levelSummary_->setSecondary(true);
    protection.rows->addWidget(levelSummary_);
    deviceKey_ = new PlainLabel;
    deviceKey_->setSecondary(true);
    deviceKey_->setWordWrap(false);
    deviceKey_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setIdentifier(*deviceKey_, "hushwarden.settings.device-key.value");
    // The whole row is kept as a member because rebuild hides the title together with the value
    // when the protection is not known.
    deviceKeyRow_ = titledRow(SettingsViewText::tr("Device key"), deviceKey_, "hushwarden.settings.device-key");
    protection.rows->addWidget(deviceKeyRow_);
    deviceKeyHint_ = statusLabel(kOrange);
    kit::setLeadingSymbol(*deviceKeyHint_, "exclamationmark.triangle.fill");
    deviceKeyHint_->setPointSizeDelta(-1);
    setIdentifier(*deviceKeyHint_, "hushwarden.settings.device-key.tpm-hint");
    protection.rows->addWidget(deviceKeyHint_);
    compatibility_ = statusLabel(kOrange);
    // This text is fixed, so rebuild changes only whether the label is visible. The TPM hint above
    // gets its text there as well.
    compatibility_->setText(SettingsTexts::compatibilityWarning());
    kit::setLeadingSymbol(*compatibility_, "exclamationmark.triangle.fill");
    compatibility_->setPointSizeDelta(-1);
    setIdentifier(*compatibility_, "hushwarden.settings.release-protection.compatibility-review");
    protection.rows->addWidget(compatibility_);

    // Startup.
    Section startup = addSection(page, SettingsViewText::tr("Startup"),
                                 SettingsViewText::tr("Starting Hushwarden at login does not unlock or release protected values. Approved "
                                    "local zsh requests still follow Release protection."));
    openAtLogin_ = makeSwitch(SettingsViewText::tr("Open Hushwarden at Login"));
    setIdentifier(*openAtLogin_, "hushwarden.settings.open-at-login");
    startup.rows->addWidget(titledRow(SettingsViewText::tr("Open Hushwarden at Login"), openAtLogin_));
    statusValue_ = new PlainLabel;
    statusValue_->setSecondary(true);
    statusValue_->setWordWrap(false);
    setIdentifier(*statusValue_, "hushwarden.settings.open-at-login.status");
    // Kept as a row for the same reason as the device key: while relocation is offered, title and
    // value disappear together.
    statusRow_ = titledRow(SettingsViewText::tr("Status"), statusValue_);
    startup.rows->addWidget(statusRow_);
    relocationRow_ = new QWidget;
    auto* relocationLayout = new QHBoxLayout(relocationRow_);
    relocationLayout->setContentsMargins(0, 0, 0, 0);
    relocationLayout->setSpacing(16);
    auto* relocationText = statusLabel(kOrange);
    //: Sentence: Explains how to make Open at Login available.
    relocationText->setText(SettingsViewText::tr("To use Open at Login, move Hushwarden to ~/Applications."));
    relocationLayout->addWidget(relocationText, 1);
    // The title stays empty here because it depends on the state: rebuild sets "Move to
    // ~/Applications" or "Replace in ~/Applications".
    relocationButton_ = kit::makeButton(QString(), kit::ButtonRole::primary, true);
    setIdentifier(*relocationButton_, "hushwarden.settings.move-to-applications");
    relocationLayout->addWidget(relocationButton_);
    startup.rows->addWidget(relocationRow_);
    // The small busy indicator before its text, the two at the row's trailing end.
    relocationProgress_ = new QWidget;
    auto* relocationProgressRow = new QHBoxLayout(relocationProgress_);
    relocationProgressRow->setContentsMargins(0, 0, 0, 0);
    relocationProgressRow->setSpacing(6);
    relocationProgressRow->addStretch(1);
    relocationProgressRow->addWidget(new kit::BusyIndicator(kit::BusyIndicator::Size::small));
    //: Status: The signed running app is being copied and verified in ~/Applications.
    relocationProgressRow->addWidget(new PlainLabel(SettingsViewText::tr("Installing in ~/Applications…")));
    startup.rows->addWidget(relocationProgress_);
    relocationError_ = statusLabel(kRed);
    kit::setLeadingSymbol(*relocationError_, "exclamationmark.triangle.fill");
    startup.rows->addWidget(relocationError_);
    // One container for the warning and its button, so a single setVisible in rebuild shows or
    // hides both.
    approvalRows_ = new QWidget;
    auto* approvalLayout = new QVBoxLayout(approvalRows_);
    approvalLayout->setContentsMargins(0, 0, 0, 0);
    auto* approvalText = statusLabel(kOrange);
    approvalText->setText(
        SettingsViewText::tr("The login item is registered, but the system will not launch it until you approve it."));
    kit::setLeadingSymbol(*approvalText, "exclamationmark.triangle.fill");
    approvalLayout->addWidget(approvalText);
    auto* openLoginItems = kit::makeButton(SettingsViewText::tr("Open Autostart Settings…"), kit::ButtonRole::secondary, true);
    approvalLayout->addWidget(openLoginItems, 0, Qt::AlignLeft);
    startup.rows->addWidget(approvalRows_);
    // Holds the message and "Try Again" together, so the retry button can be clicked only while a
    // failure is shown.
    loginErrorRows_ = new QWidget;
    auto* loginErrorLayout = new QVBoxLayout(loginErrorRows_);
    loginErrorLayout->setContentsMargins(0, 0, 0, 0);
    loginError_ = statusLabel(kRed);
    kit::setLeadingSymbol(*loginError_, "exclamationmark.triangle.fill");
    setIdentifier(*loginError_, "hushwarden.settings.open-at-login.error");
    loginErrorLayout->addWidget(loginError_);
    auto* tryAgain = kit::makeButton(SettingsViewText::tr("Try Again"), kit::ButtonRole::secondary, true);
    setIdentifier(*tryAgain, "hushwarden.settings.open-at-login.retry");
    loginErrorLayout->addWidget(tryAgain, 0, Qt::AlignLeft);
    startup.rows->addWidget(loginErrorRows_);

    // Shell integration.
    Section shell = addSection(page, SettingsViewText::tr("Shell Integration"),
                               SettingsViewText::tr("Install the signed helper, hush-warden command, and zsh plugin to connect approved "
                                  "local zsh sessions. SSH and nested shells are always blocked. Release protection "
                                  "controls when computer authentication is required."));
    // Remembered as the place revealShellIntegration scrolls to.
    shellSection_ = shell.top;
    // Shortens a long path in the middle, so the beginning and the file name both stay readable;
    // rebuild puts the whole path in the tooltip.
    zshrcPath_ = new ElidedLabel(QString(), Qt::ElideMiddle);
    zshrcPath_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    zshrcPath_->setObjectName(QStringLiteral("value"));
    shell.rows->addWidget(titledRow(SettingsViewText::tr("Startup file"), zshrcPath_, "hushwarden.settings.zsh-startup-file"));
    installed_ = statusLabel(kGreen);
    installed_->setText(SettingsViewText::tr("zsh integration installed"));
    kit::setLeadingSymbol(*installed_, "checkmark");
    installed_->setAlignment(Qt::AlignRight);
    setIdentifier(*installed_, "hushwarden.settings.zsh-integration-installed");
    shell.rows->addWidget(installed_);
    // Selectable, unlike the other status labels, so the command in the sentence can be copied.
    openDataFolder_ = new kit::SelectableText(QString());
    openDataFolder_->keepColor([](const kit::KitEnvironment& env) { return textColor(kOrange, env); });
    kit::setLeadingSymbol(*openDataFolder_, "exclamationmark.triangle.fill");
    setIdentifier(*openDataFolder_, "hushwarden.settings.zsh-integration-open-data-folder");
    shell.rows->addWidget(openDataFolder_);
    install_ = kit::makeButton(SettingsViewText::tr("Install zsh Integration…"), kit::ButtonRole::primary, true);
    setIdentifier(*install_, "hushwarden.settings.install-zsh-integration");
    shell.rows->addWidget(install_, 0, Qt::AlignRight);
    // Takes the spare height when the view is taller than the form, so the sections stay together
    // at the top.
    page->addStretch();

    connect(accentWell_, &QAbstractButton::clicked, this, [this] { chooseAccent(); });
    onUserFlip(openAtLogin_, this, [this](bool on) {
        // Recorded before the model is called, so the request is known even if the change fails at
        // once. After a failed switch-off the page shows "on" again, and "Try Again" must still
        // ask for off.
        presenter_.openAtLoginRequested(on);
        model_.setOpenAtLogin(on);
    });
    connect(tryAgain, &QAbstractButton::clicked, this, [this] {
        // With no request recorded on this page the shown state decides: a switch shown as off
        // makes the retry ask for on.
        model_.setOpenAtLogin(presenter_.openAtLoginRetryValue(openAtLogin_->isChecked()));
    });
    connect(openLoginItems, &QAbstractButton::clicked, this, [this] { model_.openLoginItemsSettings(); });
    connect(relocationButton_, &QAbstractButton::clicked, this, [this] {
        // Read once at the click and captured below, so the question the user answers and the
        // action taken agree even if the model's state changes while the box is open.
        const bool replaces = presentSettings(model_.settingsSnapshot()).replacesInstalledCopy;
        auto* box = new QMessageBox(QMessageBox::Question, SettingsTexts::relocationConfirmationTitle(replaces),
                                    SettingsTexts::relocationConfirmationTitle(replaces), QMessageBox::NoButton, this);
        box->setInformativeText(SettingsTexts::relocationConfirmationMessage(replaces));
        box->setTextFormat(Qt::PlainText);
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Either choice quits and reopens the application: a stray Return never does.
        answerKeysWithCancel(*box, box->addButton(SettingsViewText::tr("Cancel"), QMessageBox::RejectRole));
        // Overwriting an installed copy is marked as destructive; a first move is an ordinary
        // acceptance.
        QAbstractButton* confirm = box->addButton(SettingsTexts::relocationConfirmButton(replaces),
                                                  replaces ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
        connect(box, &QMessageBox::finished, this, [this, box, confirm, replaces] {
            if (box->clickedButton() == confirm) model_.relocateToApplications(replaces);
        });
        box->open();
    });
    connect(install_, &QAbstractButton::clicked, this, [this] { model_.installShellIntegration(); });
    // Queued, so rebuild runs from the event loop after the code that emitted the signal has
    // returned. A click handler that calls the model therefore does not have its own button
    // changed underneath it.
    connect(&model_, &SettingsPageModel::changed, this, [this] { rebuild(); }, Qt::QueuedConnection);
    // The login item can be approved or removed in the system's settings while another application
    // is active, so the status is read again on return.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) model_.refreshLoginAndRelocationStatus();
    });
    // Fills in the state for the first time; until now the conditional rows are not hidden and
    // many labels are empty. It must come last, as it touches widgets from all the sections.
    rebuild();
}

SettingsTab::~SettingsTab() = default;

void SettingsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The login and relocation status may have changed while the page was hidden, so each showing
    // asks for it again.
    model_.refreshLoginAndRelocationStatus();
    // Queued so that the page is scrolled and focused after the show event has been handled, not
    // in the middle of it.
    if (revealsShellIntegration_) QMetaObject::invokeMethod(this, &SettingsTab::revealShellIntegration, Qt::QueuedConnection);
}

// Notes the request and acts soon if the page is visible. On a hidden page the flag simply waits
// for the next showEvent.
void SettingsTab::showShellIntegration() {
    revealsShellIntegration_ = true;
    // A page built for the request is laid out and shown after it: it reveals the section then.
    if (isVisible()) QMetaObject::invokeMethod(this, &SettingsTab::revealShellIntegration, Qt::QueuedConnection);
}

void SettingsTab::revealShellIntegration() {
    // A request and a show event can both queue this call. The first run clears the flag, so the
    // second returns here. If the page was hidden again in between, the flag stays set for the
    // next showing.
    if (!revealsShellIntegration_ || !isVisible()) return;
    revealsShellIntegration_ = false;
    // The section is the form's last: its header goes to the top of the view as far as the form
    // scrolls, so the header, the startup file, the button and the note below all show.
    layout()->activate();
    if (QWidget* content = scroll_->widget(); content != nullptr && content->layout() != nullptr) {
        // The outer layout has just sized the scroll area; this one places the sections inside it.
        // Without both, mapTo could return a position from before the layout.
        content->layout()->activate();
        constexpr int room = 12;
        // Leaves 12 pixels above the header: a header at 900 asks for 888. The scroll bar limits
        // the value to its range, so on a short form it stops at the end.
        scroll_->verticalScrollBar()->setValue(shellSection_->mapTo(content, QPoint()).y() - room);
    }
    // Placed as Tab would place it, so its ring shows where Space and Return act. An integration
    // already installed has no button: the keyboard stays where the window puts it. One that could
    // not be read gives the keyboard to why, for a screen reader to read it.
    if (install_->isVisible() && install_->isEnabled()) {
        install_->setFocus(Qt::TabFocusReason);
    } else if (openDataFolder_->isVisible()) {
        openDataFolder_->setFocus(Qt::TabFocusReason);
    }
}

// Brings the widgets in line with the model. One snapshot feeds both the presentation and the
// direct reads, so the rows agree with one another. It sets absolute values and adds nothing, so
// it may run any number of times.
void SettingsTab::rebuild() {
    const SettingsSnapshot snapshot = model_.settingsSnapshot();
    const SettingsPresentation p = presentSettings(snapshot);
    // A stored value that cannot be read as a colour falls back to the default accent.
    const QColor accent = qColorOf(AccentColor::fromHex(snapshot.accentHex).value_or(AccentColor::defaultAccent()));
    // The cast relies on the constructor, which puts an AccentWell in this member held under a
    // more general type.
    static_cast<AccentWell*>(accentWell_)->setColor(accent);
    level_->setState(snapshot.releaseProtectionLevel, snapshot.canSelectLevel);
    levelSummary_->setText(p.levelSummary);
    compatibility_->setVisible(p.showsCompatibilityWarning);
    deviceKeyRow_->setVisible(p.deviceKeyText.has_value());
    // An absent value hides its row and also clears the text, so nothing from an earlier state is
    // left in the hidden label. The optional rows below work the same way.
    deviceKey_->setText(p.deviceKeyText.value_or(QString()));
    deviceKeyHint_->setVisible(p.deviceKeyHint.has_value());
    deviceKeyHint_->setText(p.deviceKeyHint.value_or(QString()));
    // Shows the model's state, not the one last asked for, so after a failed change the switch
    // returns to what is in force.
    openAtLogin_->setChecked(p.openAtLoginIsOn);
    openAtLogin_->setEnabled(p.openAtLoginEnabled);
    statusRow_->setVisible(p.statusText.has_value());
    statusValue_->setText(p.statusText.value_or(QString()));
    relocationRow_->setVisible(p.showsRelocationOffer);
    relocationButton_->setText(p.relocationButtonTitle);
    relocationButton_->setEnabled(p.relocationButtonEnabled);
    relocationProgress_->setVisible(p.showsRelocationProgress);
    relocationError_->setVisible(p.relocationError.has_value());
    relocationError_->setText(p.relocationError.value_or(QString()));
    approvalRows_->setVisible(p.showsApprovalWarning);
    loginErrorRows_->setVisible(p.launchAtLoginError.has_value());
    loginError_->setText(p.launchAtLoginError.value_or(QString()));
    zshrcPath_->setText(p.zshrcPath);
    zshrcPath_->setToolTip(p.zshrcPath);
    installed_->setVisible(p.showsShellInstalled);
    openDataFolder_->setVisible(p.shellIntegrationOpenDataFolder.has_value());
    openDataFolder_->setText(p.shellIntegrationOpenDataFolder.value_or(QString()));
    install_->setVisible(p.showsInstallButton);
    install_->setEnabled(p.installButtonEnabled);
    install_->setToolTip(p.installButtonHelp);
    // Comes last, when the page already shows the state that belongs to the error.
    showErrorAlert();
}

// Opens the chooser and returns at once; the dialog deletes itself when closed.
void SettingsTab::chooseAccent() {
    auto* dialog = new QColorDialog(this);
    dialog->setOption(QColorDialog::DontUseNativeDialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // colorSelected is emitted when the dialog is accepted, so cancelling leaves the accent alone.
    connect(dialog, &QColorDialog::colorSelected, this, [this](const QColor& color) {
        // The dialog may return a colour held in another form, such as HSV, so it is converted to
        // RGB before its components are read. Alpha is then fixed at 1, as the accent is an opaque
        // base colour. If no hex string can be made, nothing is stored.
        const QColor srgb = color.toRgb();
        if (const auto hex = AccentColor::hexString({srgb.redF(), srgb.greenF(), srgb.blueF(), 1})) {
            model_.setAccentHex(*hex);
        }
    });
    dialog->open();
}

// Called at the end of every rebuild. It returns early while an alert is still held in
// errorAlert_, so repeated model changes do not stack several alerts.
void SettingsTab::showErrorAlert() {
    // Inside the management window, the window's own alert shows the message.
    if (!isWindow() || !model_.errorMessage() || errorAlert_) return;
    // Copied out of the model, so the text does not depend on an error message that the callback
    // below clears.
    const std::string message = *model_.errorMessage();
    // An empty message still means that something failed, so it gets a general text. The callback
    // clears the model's error; otherwise a later rebuild would find the same message and open the
    // alert again.
    errorAlert_ = openErrorAlert(*this, message.empty() ? SettingsViewText::tr("Unknown error") : modelText(message),
                                 [this] { model_.clearErrorMessage(); });
}

}  // namespace hushwarden
