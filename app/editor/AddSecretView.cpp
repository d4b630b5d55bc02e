/*
 * Shows the form for adding or editing one secret and, after a save that needs it, swaps that form
 * for a folder setup panel in the same stack. Typed changes go to a presenter. Its stateChanged
 * signal runs refresh, which copies the presenter's state back into the widgets and opens or
 * closes the question boxes to match. The view therefore decides little itself: whether saving is
 * allowed, which warnings apply and how many folder rows exist are read from the presenter. The
 * form has to be built before stateChanged is connected, because refresh touches nearly every
 * widget in it. Folder picking runs asynchronously through up to three choosers, each tried when
 * the one before it is not available.
 */
#include "app/editor/AddSecretView.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDateTimeEdit>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/components/AlertKeys.h"
#include "app/components/DesktopParentWindow.h"
#include "app/components/KitColor.h"
#include "app/components/OwnFolderChooser.h"
#include "app/components/Panels.h"
#include "app/components/Surfaces.h"
#include "app/components/WholePaths.h"
#include "app/components/WindowSheet.h"
#include "app/editor/EditorControls.h"
#include "app/editor/FolderSetupPanel.h"
#include "app/editor/SecretValueField.h"
#include "core/model/ActivationRules.h"
#include "core/store/SecretEnvelope.h"

namespace hushwarden {

namespace {

// The width is fixed for the form, while the height is only the starting size and may change with
// the window.
constexpr int editorWidth = 720;
constexpr int editorHeight = 620;

// Reads the bytes as UTF-8, the same encoding toStdString writes when edited text goes back to the
// presenter.
QString q(const std::string& text) { return QString::fromStdString(text); }

// Date counts seconds as a double and QDateTime counts whole milliseconds, so 1.5 seconds becomes
// 1500. The cast cuts off whatever is finer than a millisecond.
QDateTime toDateTime(Date date) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.secondsSince1970() * 1000.0));
}
// The reverse of toDateTime. Dividing by 1000.0 rather than by an integer keeps the milliseconds:
// 1500 becomes 1.5 seconds, not 1.
Date fromDateTime(const QDateTime& time) {
    return Date::fromSecondsSince1970(static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0);
}

// A titled group of the form: a caption heading over rows on the kit's glass plate.
QWidget* section(const QString& title, QVBoxLayout* column, QWidget* parent) {
    auto* heading = new EditorCaption(CaptionTone::secondary, parent);
    heading->setFont(kit::kitFont(kit::TextStyle::callout, QFont::DemiBold));
    heading->showText(title);
    heading->setContentsMargins(6, 10, 0, 2);
    column->addWidget(heading);
    auto* plate = new kit::GlassListSurface(parent);
    column->addWidget(plate);
    // The caller gets the plate, not the heading, and puts its own layout on it; the plate has
    // none from here.
    return plate;
}

// The text is shown as plain text, so characters that look like markup appear as they are. Callers
// that place the label beside something lower than an input reset its minimum height to 0.
QLabel* formLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(kit::kitFont(kit::TextStyle::body, QFont::Normal));
    // As tall as the kit's input, so the label sits on the field's centre line.
    label->setMinimumHeight(kit::StyledInput::kHeight);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

void styleForm(QFormLayout* form) {
    form->setContentsMargins(18, 14, 18, 14);
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(10);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Lets the inputs take up the width the labels leave, so the fields in a form end at the same
    // right edge.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
}

}  // namespace

// The order matters here: the form is built, then coloured, then connected to the presenter, then
// filled by a first refresh. Connecting earlier would let a state change reach refresh while its
// widgets do not exist yet.
AddSecretView::AddSecretView(VariableEditorModel& model, std::optional<SecretMetadata> secret,
                             EditorEnvironment environment, QWidget* parent)
    : QWidget(parent),
      presenter_(std::make_unique<AddSecretPresenter>(model, std::move(secret), std::move(environment))),
      desktopBus_(QDBusConnection::sessionBus()) {
    setObjectName(QStringLiteral("hushwarden.variable-editor.sheet"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);
    stack_->addWidget(buildForm());
    // Its height gives way in a small window: the form scrolls between the title and the buttons.
    setFixedWidth(editorWidth);
    // Only a starting size; the fixed width set just before stays in force.
    resize(editorWidth, editorHeight);
    applyEditorScheme(this);
    restyleOptions();

    connect(presenter_.get(), &AddSecretPresenter::stateChanged, this, &AddSecretView::refresh);
    // An expiration date can pass while the sheet is open: look again now and then.
    auto* clock = new QTimer(this);
    // A date that passes while nobody types is noticed at the next tick, at most about 15 seconds
    // later, and the warning and the Save button are then brought up to date.
    clock->setInterval(15'000);
    connect(clock, &QTimer::timeout, this, [this] {
        // Without an expiration nothing in the form depends on the time, and once the folder setup
        // has taken over the form is no longer the page on show.
        if (presenter_->hasExpiration() && !folderSetup_) refresh();
    });
    clock->start();
    connect(presenter_.get(), &AddSecretPresenter::dismissRequested, this, &AddSecretView::closeRequested);
    // Sent by the presenter when folders still need setting up; the sheet then stays open and
    // changes its page instead of closing.
    connect(presenter_.get(), &AddSecretPresenter::selectorAssistanceStarted, this, &AddSecretView::showFolderSetup);
    // Sets what buildForm leaves open: which rows are visible, the captions, the folder rows and
    // which buttons are enabled.
    refresh();
}

// The chooser runs in a process of its own, so leaving it does not hold up the closing of this
// view.
AddSecretView::~AddSecretView() {
    // A chooser still open is let go, never waited for.
    if (ownFolderChooser_) ownFolderChooser_->abandon();
}

// A running save blocks closing outright. Otherwise the form may close at any time, and once the
// folder setup exists its presenter decides.
bool AddSecretView::canClose() const {
    if (presenter_->isSaving()) return false;
    return !folderSetup_ || folderSetup_->canDismiss();
}

// Builds the page once, from the presenter's state at that moment. Some widgets are made only in
// certain modes: the name guidance is left out when editing and the value field in the development
// preview, so code that uses those members tests them first.
QWidget* AddSecretView::buildForm() {
    auto* title = new QLabel(q(presenter_->titleText()));
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QStringLiteral("hushwarden.variable-editor"));
    QFont titleFont = kit::kitFont(kit::TextStyle::title3, QFont::DemiBold);
    titleFont.setPixelSize(17);
    title->setFont(titleFont);

    auto* scroll = new QScrollArea;
    // It takes focus to scroll by keyboard, so a screen reader announces it: by the sheet's title.
    scroll->setAccessibleName(title->text());
    // Makes the content follow the width of the scroll area, which is why the horizontal bar can
    // be switched off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // However small the window, the form shows a few rows at a time.
    scroll->setMinimumHeight(160);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(22, 18, 22, 22);
    column->setSpacing(8);
    scroll->setWidget(content);
    // The scaffold's panel shows through: the form has no background of its own.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);

    if (presenter_->isDevelopmentPreviewAddition()) {
        column->addWidget(new EditorNotice(
            QStringLiteral("hammer.fill"), tr("Development preview"),
            {tr("This adds a sample variable to this running copy only. Its fixed sample value is never stored and "
                "cannot be released to a shell.")},
            0.08, QStringLiteral("hushwarden.variable-editor.development-preview"), content));
        column->addSpacing(10);
    }

    // Variable.
    QWidget* variable = section(tr("Variable"), column, content);
    auto* variableForm = new QFormLayout(variable);
    styleForm(variableForm);
    // Kept because refresh hides whole rows, label and spacing included, through the form layout.
    variableForm_ = variableForm;
    name_ = makeEditorTextInput(QStringLiteral("SERVICE_API_TOKEN"), QStringLiteral("key"), tr("Name"),
                                QStringLiteral("hushwarden.variable-editor.name"), true, variable);
    name_->field()->setText(q(presenter_->name()));
    // The name of a secret that already exists cannot be changed here. That is also why the
    // guidance row below is made only for a new one.
    name_->setEnabled(!presenter_->isEditing());
    variableForm->addRow(formLabel(tr("Name"), variable), name_);
    // textEdited fires for typing but not for setText. Refresh can therefore write the presenter's
    // name into the field without the write coming back as an edit.
    connect(name_->field(), &QLineEdit::textEdited, this,
            [this](const QString& text) { presenter_->setName(text.toStdString()); });
    if (!presenter_->isEditing()) {
        // Caption and button share one widget, so a single setRowVisible call shows or hides both.
        auto* guidanceRow = new QWidget(variable);
        guidanceRow_ = guidanceRow;
        auto* guidanceLayout = new QVBoxLayout(guidanceRow);
        guidanceLayout->setContentsMargins(0, 0, 0, 0);
        guidanceLayout->setSpacing(6);
        guidance_ = new EditorCaption(CaptionTone::warning, guidanceRow);
        guidance_->setObjectName(QStringLiteral("hushwarden.variable-editor.name-guidance"));
        useName_ = kit::makeButton(QString(), kit::ButtonRole::secondary, true, guidanceRow,
                                    QStringLiteral("hushwarden.variable-editor.use-recommended-name"));
        guidanceLayout->addWidget(guidance_);
        guidanceLayout->addWidget(useName_, 0, Qt::AlignLeft);
        variableForm->addRow(QString(), guidanceRow);
        // The recommendation is looked up at the click, not stored when the button was labelled,
        // so it matches the name as it stands then. If there is none any more, the click does
        // nothing.
        connect(useName_, &QAbstractButton::clicked, this, [this] {
            if (auto recommended = presenter_->nameGuidance().recommendedName) presenter_->useRecommendedName(*recommended);
        });
    }
    note_ = makeEditorTextInput(tr("Production, development, or owner"), QStringLiteral("info"),
                                tr("Description (optional)"),
                                QStringLiteral("hushwarden.variable-editor.description"), false, variable);
    note_->field()->setText(q(presenter_->note()));
    variableForm->addRow(formLabel(tr("Description (optional)"), variable), note_);
    connect(note_->field(), &QLineEdit::textEdited, this,
            [this](const QString& text) { presenter_->setNote(text.toStdString()); });

    valueLabel_ = formLabel(q(presenter_->valueLabel()), variable);
    if (presenter_->isDevelopmentPreviewAddition()) {
        // The preview shows a fixed placeholder in a caption instead of an input, so there is
        // nothing to type and value_ is not created.
        auto* preview = new EditorCaption(CaptionTone::secondary, variable);
        preview->showText(q(std::string(DevelopmentPreviewSecretPolicy::placeholderValue)));
        preview->setObjectName(QStringLiteral("hushwarden.variable-editor.value"));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The system's fixed font comes with its own size; taking the pixel size of the body font
        // keeps this row level with the others.
        mono.setPixelSize(kit::kitFont(kit::TextStyle::body, QFont::Normal).pixelSize());
        preview->setFont(mono);
        preview->setMinimumHeight(kit::StyledInput::kHeight);
        variableForm->addRow(valueLabel_, preview);
    } else {
        auto* valueColumn = new QWidget(variable);
        auto* valueLayout = new QVBoxLayout(valueColumn);
        valueLayout->setContentsMargins(0, 0, 0, 0);
        valueLayout->setSpacing(3);
        // The field is handed the presenter's value directly, along with the largest number of
        // bytes allowed. Unlike name and description, no lambda here copies the typed text across;
        // the field just reports that it was edited.
        value_ = new SecretValueField(presenter_->value(), SecretStoreLimits::maximumValueByteCount, valueColumn);
        value_->setObjectName(QStringLiteral("hushwarden.variable-editor.value"));
        value_->setAccessibleName(q(presenter_->valueLabel()));
        valueRefusal_ = new EditorCaption(CaptionTone::error, valueColumn);
        valueRefusal_->showText(QString());
        valueLayout->addWidget(value_);
        valueLayout->addWidget(valueRefusal_);
        variableForm->addRow(valueLabel_, valueColumn);
        connect(value_, &SecretValueField::edited, presenter_.get(), &AddSecretPresenter::valueEdited);
        // The field states its own reason for refusing input, and the caption beneath shows it
        // directly, without a round through the presenter and refresh.
        connect(value_, &SecretValueField::refusalChanged, valueRefusal_, &EditorCaption::showText);
    }
    if (presenter_->isEditing()) {
        auto* keep = new EditorCaption(CaptionTone::secondary, variable);
        keep->showText(tr("Leave the replacement value blank to keep the current protected value."));
        variableForm->addRow(QString(), keep);
    }
    // Made without text; refresh fills it when the name clashes and hides its row while it is
    // empty, so it leaves no gap.
    conflict_ = new EditorCaption(CaptionTone::warning, variable);
    conflict_->setSymbol(QStringLiteral("info.circle"));
    variableForm->addRow(QString(), conflict_);

    // Availability.
    QWidget* availability = section(tr("Availability"), column, content);
    auto* availabilityLayout = new QVBoxLayout(availability);
    availabilityLayout->setContentsMargins(18, 14, 18, 16);
    availabilityLayout->setSpacing(10);
    auto* releaseRow = new QHBoxLayout;
    releaseRow->setSpacing(14);
    auto* releaseLabel = formLabel(tr("Release in"), availability);
    // Undoes the input height from formLabel, since this label stands beside radio buttons and not
    // beside a text field.
    releaseLabel->setMinimumHeight(0);
    releaseRow->addWidget(releaseLabel);
    global_ = new QRadioButton(q(hushwarden::title(Availability::global)), availability);
    folders_ = new QRadioButton(q(hushwarden::title(Availability::selectedFolders)), availability);
    for (QRadioButton* option : {global_, folders_}) option->setFont(kit::kitFont(kit::TextStyle::body, QFont::Normal));
    // The group makes the two options exclusive: checking one unchecks the other, so code that
    // switches them only has to check the right one.
    auto* group = new QButtonGroup(availability);
    group->addButton(global_);
    group->addButton(folders_);
    releaseRow->addWidget(global_);
    releaseRow->addWidget(folders_);
    releaseRow->addStretch(1);
    availabilityLayout->addLayout(releaseRow);
    // A switch makes both buttons emit toggled, one with false and one with true. Acting on true
    // alone gives one setAvailability call per switch.
    connect(global_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) presenter_->setAvailability(Availability::global);
    });
    connect(folders_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) presenter_->setAvailability(Availability::selectedFolders);
    });

    // Holds everything that matters only for selected folders, so that refresh can swap the whole
    // block for the Global caption with one setVisible call.
    folderColumn_ = new QWidget(availability);
    auto* folderLayout = new QVBoxLayout(folderColumn_);
    folderLayout->setContentsMargins(0, 0, 0, 0);
    folderLayout->setSpacing(10);
    // The rows get a widget of their own above the buttons. refreshRows adds to its layout and
    // uses it as the parent of new rows, so they stay above the buttons however late they are
    // made.
    auto* rows = new QWidget(folderColumn_);
    rowsLayout_ = new QVBoxLayout(rows);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(8);
    folderLayout->addWidget(rows);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    addPath_ = kit::makeButton(tr("+ Add path"), kit::ButtonRole::secondary, true, folderColumn_,
                                QStringLiteral("hushwarden.variable-editor.add-path"));
    chooseFolder_ = kit::makeButton(tr("Choose Folder…"), kit::ButtonRole::secondary, true, folderColumn_,
                                     QStringLiteral("hushwarden.variable-editor.choose-folder"));
    buttons->addWidget(addPath_);
    buttons->addWidget(chooseFolder_);
    buttons->addStretch(1);
    folderLayout->addLayout(buttons);
    limitCaption_ = new EditorCaption(CaptionTone::secondary, folderColumn_);
    folderLayout->addWidget(limitCaption_);
    auto* exactCaption = new EditorCaption(CaptionTone::secondary, folderColumn_);
    exactCaption->showText(tr("The variable is released only when this exact folder contains a safe .env.warden file "
                              "naming it. Subfolders do not inherit access."));
    folderLayout->addWidget(exactCaption);
    availabilityLayout->addWidget(folderColumn_);
    globalCaption_ = new EditorCaption(CaptionTone::secondary, availability);
    globalCaption_->showText(
        tr("Available to every approved local zsh session. Release protection still applies."));
    availabilityLayout->addWidget(globalCaption_);
    connect(addPath_, &QAbstractButton::clicked, this, &AddSecretView::addPathRow);
    connect(chooseFolder_, &QAbstractButton::clicked, this, &AddSecretView::chooseFolder);

    // Expiration.
    QWidget* expiration = section(tr("Expiration (Optional)"), column, content);
    auto* expirationLayout = new QVBoxLayout(expiration);
    expirationLayout->setContentsMargins(18, 14, 18, 16);
    expirationLayout->setSpacing(10);
    hasExpiration_ = makeEditorToggle(tr("Set an expiration date"),
                                      QStringLiteral("hushwarden.variable-editor.has-expiration"), expiration);
    expirationLayout->addWidget(hasExpiration_, 0, Qt::AlignLeft);
    connect(hasExpiration_, &QAbstractButton::toggled, presenter_.get(), &AddSecretPresenter::setHasExpiration);
    // The date, its warning and the two explanations sit in one widget, shown only while the
    // switch above is on.
    expirationDetails_ = new QWidget(expiration);
    auto* details = new QVBoxLayout(expirationDetails_);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(6);
    auto* dateRow = new QHBoxLayout;
    dateRow->setSpacing(12);
    auto* dateLabel = formLabel(tr("Expires at"), expirationDetails_);
    dateLabel->setMinimumHeight(0);
    dateRow->addWidget(dateLabel);
    expiresAt_ = new QDateTimeEdit(expirationDetails_);
    expiresAt_->setObjectName(QStringLiteral("hushwarden.variable-editor.expires-at"));
    expiresAt_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    expiresAt_->setCalendarPopup(true);
    // Set before the date itself, so a stored date before 1970 would be raised to this minimum.
    // Dates from the field therefore do not become negative seconds.
    expiresAt_->setMinimumDateTime(QDateTime::fromMSecsSinceEpoch(0));
    expiresAt_->setDateTime(toDateTime(presenter_->expirationDate()));
    expiresAt_->setFont(kit::kitFont(kit::TextStyle::body, QFont::Normal));
    expiresAt_->setMinimumHeight(30);
    // The size hint depends on the font and the display format, so it is read only after both are
    // set. The 24 extra pixels give the text some room.
    expiresAt_->setMinimumWidth(expiresAt_->sizeHint().width() + 24);
    dateRow->addWidget(expiresAt_);
    dateRow->addStretch(1);
    details->addLayout(dateRow);
    // Connected after the first setDateTime, so loading the stored date is not reported to the
    // presenter as a change.
    connect(expiresAt_, &QDateTimeEdit::dateTimeChanged, this,
            [this](const QDateTime& time) { presenter_->setExpirationDate(fromDateTime(time)); });
    pastWarning_ = new EditorCaption(CaptionTone::error, expirationDetails_);
    pastWarning_->setSymbol(QStringLiteral("exclamationmark.circle"));
    details->addWidget(pastWarning_);
    for (const QString& text :
         {tr("Hushwarden will remind you once a day beginning 7 days before this date and again when it expires. If "
             "the system notifications are off, the menu-bar reminder still appears."),
          tr("This is a reminder only. Expiration does not disable, delete, or stop release of the variable.")}) {
        auto* caption = new EditorCaption(CaptionTone::secondary, expirationDetails_);
        caption->showText(text);
        details->addWidget(caption);
    }
    expirationLayout->addWidget(expirationDetails_);

    column->addSpacing(14);
    column->addWidget(new EditorNotice(
        QStringLiteral("checkmark.shield.fill"), QString(),
        {tr("The app holds plaintext while you enter and save it. After approval, plaintext passes through the app and "
            "signed helper, remains in zsh until it is unset or that shell exits, and is inherited by child processes."),
         tr("Hushwarden protects the value at rest and controls its initial release; it cannot keep an already "
            "released value secret from an authorized or compromised same-user session.")},
        0.07, QStringLiteral("hushwarden.variable-editor.value-notice"), content));
    column->addStretch(1);

    auto* footer = new QWidget;
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    footerLayout->setSpacing(10);
    cancel_ = kit::makeButton(tr("Cancel"), kit::ButtonRole::secondary, false, footer,
                               QStringLiteral("hushwarden.variable-editor.cancel"));
    save_ = kit::makeButton(tr("Save"), kit::ButtonRole::primary, false, footer,
                             QStringLiteral("hushwarden.variable-editor.save"));
    footerLayout->addWidget(cancel_);
    footerLayout->addWidget(save_);
    // Asks again whether a save is running, although refresh also disables the button then. The
    // signal only requests closing; whoever hosts the view carries it out.
    connect(cancel_, &QAbstractButton::clicked, this, [this] {
        if (!presenter_->isSaving()) emit closeRequested();
    });
    // The click only starts the request. Questions, progress and errors come back as presenter
    // state, which refresh and refreshDialogs then show.
    connect(save_, &QAbstractButton::clicked, presenter_.get(), &AddSecretPresenter::requestSave);

    (presenter_->availability() == Availability::global ? global_ : folders_)->setChecked(true);
    // The toggle is already connected, so checking it hands the presenter the value it just gave.
    // Refresh is not run by this, because the constructor connects stateChanged only after
    // buildForm has returned.
    hasExpiration_->setChecked(presenter_->hasExpiration());
    // Title, scroll area and footer were made without a parent; the scaffold receives all three
    // and arranges them.
    return new kit::ModalScaffold(title, scroll, footer);
}

// Focus is set one turn of the event loop later, when the show event has been dealt with. With
// this view as the timer's context, the call is dropped if the view is destroyed first.
void AddSecretView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QTimer::singleShot(0, this, [this] {
        // The form's fields are behind the setup panel by then and should not take the keyboard
        // from it.
        if (folderSetup_) return;
        QWidget* target = presenter_->initialFocus() == FocusedField::name ? static_cast<QWidget*>(name_->field())
                                                                           : static_cast<QWidget*>(value_);
        // The target is null when the presenter asks for the value but the development preview has
        // no value field; the focus then stays where it is.
        if (target) target->setFocus(Qt::OtherFocusReason);
    });
}

// The kit environment arrives as a palette change; the stock widgets follow its scheme.
void AddSecretView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        // Both calls are needed: the first applies the scheme to the whole view, the second sets
        // the ring colour that the radio buttons need on top of it.
        applyEditorScheme(this);
        restyleOptions();
    }
}

// The stock radio button draws its ring from the window colour made darker, which vanishes
// on the dark scheme: give the two options a lighter colour to draw it from there.
void AddSecretView::restyleOptions() {
    // A palette change can arrive while the form is still being built, before the options exist.
    // The constructor calls this again once they do.
    if (global_ == nullptr) return;
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    const QColor ring = env.dark() ? QColor(0xB8, 0xB8, 0xC0) : kit::SystemColors::windowBackground(env);
    for (QRadioButton* option : {global_, folders_}) {
        // Setting a palette sends further change events and a repaint, so an option that already
        // has the colour is left alone.
        if (option->palette().color(QPalette::Window) == ring) continue;
        // Starts from the option's current palette and replaces one role, so its text and
        // highlight colours stay as they were.
        QPalette palette = option->palette();
        palette.setColor(QPalette::Window, ring);
        option->setPalette(palette);
    }
}

// Closing the window directly, for example from its title bar, obeys the same rule as the buttons:
// refused during a save or while the folder setup cannot be dismissed.
void AddSecretView::closeEvent(QCloseEvent* event) {
    if (canClose()) {
        event->accept();
    } else {
        event->ignore();
    }
}

// Brings every part of the form in line with the presenter. It may run at any time and repeatedly,
// so check states are compared before they are set; otherwise setting them would emit toggled and
// send the presenter its own state again.
void AddSecretView::refresh() {
    AddSecretPresenter& p = *presenter_;
    showText(name_, q(p.name()));
    if (guidance_) {
        const NameGuidanceRow row = p.nameGuidance();
        // Only an invalid name is shown as an error. Other guidance is a warning, which the user
        // may decide to ignore.
        guidance_->setTone(row.tone == NameGuidanceRow::Tone::invalid ? CaptionTone::error : CaptionTone::warning);
        guidance_->showText(q(row.text));
        // Without a recommendation the button keeps its old label, which is not seen because the
        // next step hides it.
        if (row.recommendedName) useName_->setText(tr("Use %1").arg(q(*row.recommendedName)));
        useName_->setVisible(row.tone != NameGuidanceRow::Tone::none && row.recommendedName.has_value());
        useName_->updateGeometry();
        variableForm_->setRowVisible(guidanceRow_, row.tone != NameGuidanceRow::Tone::none);
    }
    showText(note_, q(p.note()));
    // The text is not written into the field here, as it is for name and description; the field is
    // told about the buffer only when the presenter's value is empty. The first test covers the
    // development preview, where there is no field.
    if (value_ && p.value().empty()) value_->bufferReplaced();
    conflict_->showText(p.hasActiveNameConflict()
                            ? tr("This name already covers Global or one of the selected exact folders.")
                            : QString());
    // Reads back the text set just before, so the order of the two steps matters.
    variableForm_->setRowVisible(conflict_, !conflict_->text().isEmpty());

    const bool inFolders = p.availability() == Availability::selectedFolders;
    // Checks just the option that should be on and lets the button group clear the other.
    // Unchecking one directly would not work, as an exclusive group keeps its checked button.
    if (folders_->isChecked() != inFolders) (inFolders ? folders_ : global_)->setChecked(true);
    folderColumn_->setVisible(inFolders);
    globalCaption_->setVisible(!inFolders);
    refreshRows();
    addPath_->setEnabled(!p.folderLimitReached());
    addPath_->setToolTip(p.folderLimitReached() ? tr("A variable can use at most 32 exact folders.")
                                                : tr("Add another exact folder path."));
    // This is a separate question from the limit on rows: the presenter may allow a folder to be
    // chosen when no further row can be added, or the reverse, so each button asks for its own
    // answer.
    chooseFolder_->setEnabled(p.canChooseFolder());
    chooseFolder_->setToolTip(p.canChooseFolder() ? tr("Choose an exact folder.")
                                                  : tr("Remove a folder before choosing another one."));
    limitCaption_->setTone(p.folderLimitReached() ? CaptionTone::warning : CaptionTone::secondary);
    limitCaption_->showText(q(p.folderLimitCaption()));

    // Compared first, so that toggled fires only on a real difference.
    if (hasExpiration_->isChecked() != p.hasExpiration()) hasExpiration_->setChecked(p.hasExpiration());
    expirationDetails_->setVisible(p.hasExpiration());
    // Evaluated at each refresh, so the timer in the constructor can make the warning appear
    // without any input.
    pastWarning_->showText(p.hasExpiration() && p.expirationIsInPast()
                               ? tr("Choose a future expiration date and time.")
                               : QString());

    cancel_->setEnabled(!p.isSaving());
    save_->setEnabled(p.canSave());
    save_->setText(p.isSaving() ? tr("Saving…") : tr("Save"));
    // Button text, busy state and enabled state all come from the same presenter, so a failed save
    // restores the button at the next refresh.
    save_->setBusy(p.isSaving());
    refreshDialogs();
}

// Matches row widgets to the presenter's rows by position and adds or drops widgets at the end
// only. With rows A, B, C and A removed, the third widget goes and the first two now show B and C.
// A widget thus belongs to an index, not to a certain folder.
void AddSecretView::refreshRows() {
    const std::vector<FolderPathRow>& rows = presenter_->pathRows();
    while (rowWidgets_.size() > rows.size()) {
        // Out of Tab's reach at once, not at its deletion: the keyboard never lands on a row
        // that is going.
        rowWidgets_.back()->hide();
        // Deletion waits for the event loop because this can run inside the click of a remove
        // button in the very row that goes. Deleting it at once would destroy the button while it
        // is still emitting.
        rowWidgets_.back()->deleteLater();
        rowsLayout_->removeWidget(rowWidgets_.back());
        rowWidgets_.pop_back();
    }
    while (rowWidgets_.size() < rows.size()) {
        // Captured by value in the two handlers below. It stays correct for the widget's lifetime
        // because widgets leave only from the back. Spoken labels count from 1 and object names
        // from 0, so the first row is "Folder path 1" and "folder-path.0".
        const std::size_t index = rowWidgets_.size();
        auto* row = new QWidget(rowsLayout_->parentWidget());
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* column = new QVBoxLayout;
        column->setSpacing(3);
        auto* field = makeEditorTextInput(QStringLiteral("~/code/myproject"), QStringLiteral("tray"),
                                          tr("Folder path %1").arg(index + 1),
                                          QStringLiteral("hushwarden.variable-editor.folder-path.%1").arg(index), true, row);
        auto* line = new EditorCaption(CaptionTone::secondary, row);
        // The name lets the update loop below find this caption again inside its row.
        line->setObjectName(QStringLiteral("resolution"));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(field);
        column->addWidget(line);
        layout->addLayout(column, 1);
        auto* remove = new EditorSymbolButton(QStringLiteral("minus.circle"), 18, row);
        remove->setFixedHeight(kit::StyledInput::kHeight);
        remove->setAccessibleName(tr("Remove folder path %1").arg(index + 1));
        remove->setToolTip(tr("Remove folder"));
        remove->setObjectName(QStringLiteral("hushwarden.variable-editor.remove-path.%1").arg(index));
        layout->addWidget(remove, 0, Qt::AlignTop);
        connect(field->field(), &QLineEdit::textEdited, this,
                [this, index](const QString& text) { presenter_->setPathText(index, text.toStdString()); });
        connect(remove, &QAbstractButton::clicked, this, [this, index] { removePathRow(index); });
        rowsLayout_->addWidget(row);
        rowWidgets_.push_back(row);
    }
    for (std::size_t index = 0; index < rows.size(); ++index) {
        QWidget* row = rowWidgets_[index];
        showText(row->findChild<EditorTextInput*>(), q(rows[index].text));
        auto* line = row->findChild<EditorCaption*>(QStringLiteral("resolution"));
        // Absent when the row has nothing to report, in which case the line is cleared. The home
        // directory is passed in for wording the path.
        const std::optional<std::string> text = rows[index].resolutionLine(presenter_->homeDirectory());
        line->setTone(rows[index].refused() ? CaptionTone::error : CaptionTone::secondary);
        line->showText(text ? q(*text) : QString());
        // The last remaining row cannot be removed, so the list keeps at least one place to type a
        // path.
        row->findChild<EditorSymbolButton*>()->setEnabled(rows.size() > 1);
    }
    // Rows made after the form would come last in Tab's order: Tab reads them where they stand,
    // after the availability choice, each path then its remove button, then the buttons that
    // add more.
    QWidget* previous = folders_;
    // Each pass links one row to the one before it. With two rows the order becomes: folder
    // option, path 1, remove 1, path 2, remove 2, Add path, Choose Folder.
    for (QWidget* row : rowWidgets_) {
        QWidget* field = row->findChild<EditorTextInput*>()->field();
        QWidget* remove = row->findChild<EditorSymbolButton*>();
        QWidget::setTabOrder(previous, field);
        QWidget::setTabOrder(field, remove);
        previous = remove;
    }
    QWidget::setTabOrder(previous, addPath_);
    QWidget::setTabOrder(addPath_, chooseFolder_);
}

// Relies on the presenter announcing the new row before its call returns: stateChanged runs
// refresh, which makes the widget, so the count can be compared straight away.
void AddSecretView::addPathRow() {
    const std::size_t before = rowWidgets_.size();
    presenter_->addPathRow();
    // No new row appeared, for example because the folder limit is reached, so the keyboard stays
    // where it is.
    if (rowWidgets_.size() <= before) return;
    // The path typed next belongs in the new row: the keyboard goes there, not on along the
    // buttons. The row is shown and the form laid out around it first (Qt would do both at its
    // next turn), so the sheet scrolls it into view at its real place, with room around it.
    QWidget* row = rowWidgets_.back();
    row->show();
    // Delivers only the waiting layout requests, for all receivers; other posted events stay
    // queued for their usual turn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    row->findChild<EditorTextInput*>()->field()->setFocus(Qt::TabFocusReason);
}

void AddSecretView::removePathRow(std::size_t index) {
    // Looked up before the removal, because afterwards the widget at this index may stand for
    // another folder or be on its way out.
    QWidget* pressed = index < rowWidgets_.size() ? rowWidgets_[index]->findChild<EditorSymbolButton*>() : nullptr;
    const bool hadKeyboard = pressed != nullptr && pressed->hasFocus();
    presenter_->removePathRow(index);
    // Someone who clicked without keyboard focus on the button does not have the focus moved.
    if (!hadKeyboard) return;
    // The keyboard goes on to the remove button of the row that took this one's place, or to
    // the button that adds a row when no row is left to remove; not back to the top of the form.
    QWidget* next = index < rowWidgets_.size() ? rowWidgets_[index]->findChild<EditorSymbolButton*>() : nullptr;
    // Removing the first of two rows leaves one whose button is disabled, so Add path is used.
    // Removing the last of three does the same, since index 2 no longer exists. Removing the first
    // of three goes to the button now at index 0.
    if (next == nullptr || !next->isEnabled()) next = addPath_;
    if (next->isEnabled()) next->setFocus(Qt::TabFocusReason);
}

// Treats each box as a picture of presenter state: it opens when the state asks for it and none is
// up, and closes when the state no longer does. The boxes delete themselves on closing, and a
// later one can open only once its member reads as null again.
void AddSecretView::refreshDialogs() {
    AddSecretPresenter& p = *presenter_;
    if (p.showingUnusualNameConfirmation() && !unusualNameDialog_) {
        auto* box = new QMessageBox(QMessageBox::Question, tr("Keep this variable name exactly as typed?"),
                                    tr("Keep this variable name exactly as typed?"), QMessageBox::NoButton, this);
        box->setTextFormat(Qt::PlainText);
        box->setInformativeText(tr("Uppercase names with underscores are the usual shell convention. Hushwarden will "
                                   "keep the exact spelling and case you entered if you continue."));
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Stays null when there is no recommended name. A clicked button is not null, so the first
        // branch of the handler below is then never taken.
        QPushButton* use = nullptr;
        if (auto title = p.unusualNameUseButton()) use = box->addButton(q(*title), QMessageBox::ActionRole);
        QPushButton* keep = box->addButton(q(p.unusualNameKeepButton()), QMessageBox::ActionRole);  // after Use
        answerKeysWithCancel(*box, box->addButton(tr("Cancel"), QMessageBox::RejectRole));
        // Cancel is the fallback: anything other than the two known buttons leaves the name
        // unconfirmed.
        connect(box, &QMessageBox::buttonClicked, this, [this, use, keep](QAbstractButton* clicked) {
            if (clicked == use) {
                if (auto recommended = presenter_->nameGuidance().recommendedName) {
                    presenter_->useRecommendedName(*recommended);
                }
            } else if (clicked == keep) {
                presenter_->confirmUnusualName();
            } else {
                presenter_->cancelUnusualName();
            }
        });
        // Covers Escape and closing the box, where no button need be clicked. The state test
        // avoids a second cancel after the Cancel button, and does nothing when refreshDialogs
        // itself closes the box. The presenter is the context, so the connection ends with it,
        // before this view's child boxes are deleted.
        connect(box, &QMessageBox::rejected, presenter_.get(), [this] {
            if (presenter_->showingUnusualNameConfirmation()) presenter_->cancelUnusualName();
        });
        // Stored before the box opens, so a refresh arriving meanwhile sees it and does not make a
        // second one.
        unusualNameDialog_ = box;
        applyEditorScheme(box);
        // open returns at once and the answer arrives by signal, so refresh is not held up inside
        // a nested event loop.
        box->open();
    } else if (!p.showingUnusualNameConfirmation() && unusualNameDialog_) {
        // The presenter has already settled the question, so the box only has to go.
        unusualNameDialog_->close();
    }

    if (p.showingBroadeningConfirmation() && !broadeningDialog_) {
        auto* box = new QMessageBox(QMessageBox::Question, tr("Broaden where this variable is available?"),
                                    tr("Broaden where this variable is available?"), QMessageBox::NoButton, this);
        box->setTextFormat(Qt::PlainText);
        box->setInformativeText(q(p.broadeningMessage()));
        box->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton* approve = box->addButton(tr("Approve broader access"), QMessageBox::AcceptRole);
        answerKeysWithCancel(*box, box->addButton(tr("Cancel"), QMessageBox::RejectRole));
        // Wider access needs a click on the approving button; every other button counts as a
        // refusal.
        connect(box, &QMessageBox::buttonClicked, this, [this, approve](QAbstractButton* clicked) {
            if (clicked == approve) {
                presenter_->approveBroadening();
            } else {
                presenter_->cancelBroadening();
            }
        });
        connect(box, &QMessageBox::rejected, presenter_.get(), [this] {
            if (presenter_->showingBroadeningConfirmation()) presenter_->cancelBroadening();
        });
        broadeningDialog_ = box;
        applyEditorScheme(box);
        box->open();
    } else if (!p.showingBroadeningConfirmation() && broadeningDialog_) {
        broadeningDialog_->close();
    }

    if (p.folderImportError() && !folderAlert_) {
        auto* box = new QMessageBox(QMessageBox::Warning, tr("Folder could not be selected"),
                                    tr("Folder could not be selected"), QMessageBox::Ok, this);
        box->setTextFormat(Qt::PlainText);
        // A path or a command it names ("pwd -P") moves to the next line whole.
        box->setInformativeText(kit::keepingPathsWhole(q(*p.folderImportError())));
        box->setAttribute(Qt::WA_DeleteOnClose);
        // finished is emitted however the box is closed, so the error is cleared in each case. If
        // it stayed set, the next refresh would bring the alert up again.
        connect(box, &QMessageBox::finished, presenter_.get(), &AddSecretPresenter::dismissFolderImportError);
        folderAlert_ = box;
        applyEditorScheme(box);
        box->open();
    } else if (!p.folderImportError() && folderAlert_) {
        folderAlert_->close();
    }
}

// Tries the desktop's own chooser first and hands over to openFolderDialog when there is no
// session bus or no usable answer. Only one chooser may be open at a time, whichever kind it is.
void AddSecretView::chooseFolder() {
    if (!presenter_->canChooseFolder() || folderChooser_ || folderPortal_ || ownFolderChooser_) return;
    // The desktop's chooser lists folders in a process of its own; Qt's dialog, where none
    // answers, looks at them on this thread.
    if (!desktopBus_ || !desktopBus_->isConnected()) {
        openFolderDialog();
        return;
    }
    auto* portal = new DesktopFolderChooser(*desktopBus_, this);
    folderPortal_ = portal;
    connect(portal, &DesktopFolderChooser::finished, this,
            [this, portal](DesktopFolderChooser::Outcome outcome, const QString& folder) {
                // This runs inside the chooser's own signal, so it is deleted later and not here.
                // Clearing the member allows the next choice to begin.
                portal->deleteLater();
                folderPortal_ = nullptr;
                switch (outcome) {
                case DesktopFolderChooser::Outcome::chosen:
                    // Resolved on the file pool, as a typed folder is.
                    presenter_->handleFolderChosen(folder.toStdString());
                    return;
                // A cancelled choice ends here. Only a chooser that gave no answer or failed leads
                // to the next one, so the user is not asked twice after saying no.
                case DesktopFolderChooser::Outcome::cancelled: return;
                case DesktopFolderChooser::Outcome::unanswered:
                case DesktopFolderChooser::Outcome::failed: openFolderDialog(); return;
                }
            });
    portal->open({kit::desktopParentWindow(this), tr("Choose Folder"), tr("Choose"),
                  QString::fromStdString(presenter_->homeDirectory())});
}

// Asks the presenter again because the desktop's answer may come much later than the click, and
// the rows may have changed since.
void AddSecretView::openFolderDialog() {
    if (!presenter_->canChooseFolder() || folderChooser_ || ownFolderChooser_) return;
    if (OwnFolderChooser::available()) {
        // The dialog's looks wait in a process of its own.
        auto* own = new OwnFolderChooser(this);
        ownFolderChooser_ = own;
        connect(own, &OwnFolderChooser::finished, this,
                [this, own](OwnFolderChooser::Outcome outcome, const QString& folder) {
                    own->deleteLater();
                    ownFolderChooser_ = nullptr;
                    if (outcome == OwnFolderChooser::Outcome::chosen) presenter_->handleFolderChosen(folder.toStdString());
                    // A chosen or cancelled folder needs nothing more. Only the case of too many
                    // waiting choosers is explained to the user, in the box below.
                    if (outcome != OwnFolderChooser::Outcome::tooManyWaiting) return;
                    auto* box = new QMessageBox(QMessageBox::Warning, OwnFolderChooser::tooManyWaitingTitle(),
                                                OwnFolderChooser::tooManyWaitingText(), QMessageBox::Ok, this);
                    box->setTextFormat(Qt::PlainText);
                    box->setAttribute(Qt::WA_DeleteOnClose);
                    box->open();
                });
        own->open(this, {tr("Choose Folder"), tr("Choose"), QString::fromStdString(presenter_->homeDirectory())});
        return;
    }
    // The last resort, used when no separate process is available; it opens without blocking, and
    // cancelling it changes nothing, as only fileSelected is connected.
    auto* chooser = new QFileDialog(this, tr("Choose Folder"));
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly, true);
    // From the person's home, where their projects are, not wherever the program was started.
    chooser->setDirectory(QString::fromStdString(presenter_->homeDirectory()));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    connect(chooser, &QFileDialog::fileSelected, this,
            [this](const QString& path) { presenter_->handleFolderChosen(path.toStdString()); });
    folderChooser_ = chooser;
    chooser->open();
}

// Swaps the form for the setup panel, once: a second call finds folderSetup_ set and returns. From
// then on canClose, cancel and defaultButton follow the panel, and nothing here switches back to
// the form.
void AddSecretView::showFolderSetup() {
    const auto& items = presenter_->selectorAssistance();
    if (!items || folderSetup_) return;
    // Must exist before the panel, which works on it by reference.
    folderSetup_ = std::make_unique<FolderSetupPresenter>(presenter_->name(), *items);
    folderSetup_->setHomeDirectory(presenter_->homeDirectory());
    panel_ = new FolderSetupPanel(*folderSetup_, stack_);
    connect(panel_, &FolderSetupPanel::dismissRequested, this, &AddSecretView::closeRequested);
    stack_->addWidget(panel_);
    stack_->setCurrentWidget(panel_);
    // Replaces the form's fixed width and free height with the exact size the panel asks for. The
    // handler below repeats this because the panel's content, and so its size, changes with its
    // state.
    setFixedSize(panel_->sizeHint());
    connect(folderSetup_.get(), &FolderSetupPresenter::stateChanged, this, [this] {
        setFixedSize(panel_->sizeHint());
        emit defaultButtonChanged(defaultButton());  // apply, then Done once the setup has run
    });
    // Sent after the panel has become the current page, because defaultButton looks at the page to
    // decide which button to name.
    emit defaultButtonChanged(defaultButton());
    // Sent last, when the panel exists and is on show.
    emit folderSetup_->focusHeadingRequested();
}

// Names the button for the page on show. The answer changes during the view's life, so a host
// should follow defaultButtonChanged and not keep the first result.
QAbstractButton* AddSecretView::defaultButton() const {
    if (panel_ && stack_->currentWidget() == panel_) return panel_->defaultButton();
    return save_;
}

// The one way out for a dismissal from outside. The panel handles its own cancel, while the form
// asks to be closed unless a save is running.
void AddSecretView::cancel() {
    if (panel_ && stack_->currentWidget() == panel_) {
        panel_->activateCancel();
    } else if (!presenter_->isSaving()) {
        emit closeRequested();
    }
}

// Wraps this view in a sheet over the anchor window, at the view's current size. The first default
// button is set by hand because the signal reports only later changes.
kit::WindowSheet* AddSecretView::showAsSheet(QWidget& anchor) {
    auto* sheet = new kit::WindowSheet(anchor, this, size());
    sheet->setDefaultButton(defaultButton());
    connect(this, &AddSecretView::defaultButtonChanged, sheet, &kit::WindowSheet::setDefaultButton);
    // A dismissal goes through cancel and not straight to closing, so a running save or the setup
    // panel can still hold the sheet open.
    connect(sheet, &kit::WindowSheet::dismissRequested, this, &AddSecretView::cancel);
    return sheet;
}

}  // namespace hushwarden
