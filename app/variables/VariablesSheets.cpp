#include "app/variables/VariablesSheets.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QClipboard>
#include <QCompleter>
#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPushButton>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "app/components/AlertKeys.h"
#include "app/components/DesktopParentWindow.h"
#include "app/components/KitSymbols.h"
#include "app/components/Panels.h"
#include "app/components/SecretText.h"
#include "app/components/Surfaces.h"
#include "app/components/WholePaths.h"
#include "app/folders/DotEnvImportError.h"
#include "app/folders/FolderCheckWork.h"
#include "app/translations/Translate.h"
#include "app/variables/VariableList.h"
#include "app/variables/VariablesPageModel.h"
#include "app/variables/VariablesPageText.h"
#include "app/variables/WardenTabPresenter.h"
#include "app/work/WorkerPool.h"

namespace hushwarden {

using variableskit::plainLabel;
using variableskit::qs;

namespace {

QFont monospace() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    font.setBold(true);
    label->setFont(font);
    return label;
}

// A titled list of names on the glass list plate, added to `stack`. The plate is a child of
// the scrolled content itself, whose margins leave its shadow room.
// A row may carry a mark beside it, in red: what stands in the way of that row; and under it,
// what clearing the way costs.
void addSection(QVBoxLayout* stack, const QString& title, const std::string& symbol, const std::vector<std::string>& rows,
                const QString& objectName, QWidget* content,
                const std::vector<std::optional<std::string>>& marks = {},
                const std::vector<std::optional<std::string>>& costs = {}) {
    auto* label = plainLabel(title, content);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    kit::setLeadingSymbol(*label, symbol);
    auto* group = new QVBoxLayout();
    group->setSpacing(8);
    group->addWidget(label);
    auto* surface = new kit::GlassListSurface(content);
    surface->setObjectName(objectName);
    surface->setAccessibleName(title);
    auto* list = new QVBoxLayout(surface);
    list->setContentsMargins(12, 12, 12, 12);
    list->setSpacing(5);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto* item = plainLabel(qs(rows[i]), surface);
        item->setFont(monospace());
        item->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (i >= marks.size() || !marks[i]) {
            list->addWidget(item);
            continue;
        }
        auto* line = new QHBoxLayout();
        line->setSpacing(12);
        line->addWidget(item);
        auto* mark = plainLabel(qs(*marks[i]), surface);
        mark->setObjectName(QStringLiteral("hushwarden.dotenv-import.active-elsewhere"));
        mark->setTextInteractionFlags(Qt::TextSelectableByMouse);
        kit::setLeadingSymbol(*mark, "exclamationmark.triangle.fill");
        variableskit::tintWithStatus(mark, variableskit::StatusTint::red);
        line->addWidget(mark);
        line->addStretch(1);
        list->addLayout(line);
        QString description = mark->text();
        if (i < costs.size() && costs[i]) {
            auto* cost = plainLabel(qs(*costs[i]), surface);
            cost->setObjectName(QStringLiteral("hushwarden.dotenv-import.deactivation"));
            cost->setWordWrap(true);
            cost->setTextInteractionFlags(Qt::TextSelectableByMouse);
            cost->setFont(kit::kitFont(kit::TextStyle::caption, QFont::Normal));
            variableskit::keepSecondary(cost);
            list->addWidget(cost);
            description += QLatin1Char(' ') + cost->text();
        }
        item->setAccessibleDescription(description);
    }
    group->addWidget(surface);
    stack->addLayout(group);
}

// The buttons of a sheet's footer band, side by side (the band puts them at its trailing edge).
QWidget* footerRow(std::initializer_list<QWidget*> buttons) {
    auto* footer = new QWidget;
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    for (auto* button : buttons) {
        button->setParent(footer);
        row->addWidget(button);
    }
    return footer;
}

// A sheet's view as the kit's modal scaffold: the header and footer bands with their tint
// and dividers around the content, on the rounded panel.
void scaffold(QWidget& view, QWidget* header, QWidget* content, QWidget* footer) {
    auto* column = new QVBoxLayout(&view);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new kit::ModalScaffold(header, content, footer, &view));
}

}  // namespace

DotEnvImportReviewView::DotEnvImportReviewView(const DotEnvImportPlan& plan, bool isDevelopmentPreview,
                                               std::string homeDirectory, const std::vector<SecretMetadata>& existing,
                                               QWidget* parent)
    : QWidget(parent), texts_(dotEnvImportReviewTexts(plan, isDevelopmentPreview, homeDirectory, existing)) {
    // Its height gives way in a small window: the lists scroll between the header and the buttons.
    setFixedWidth(680);
    resize(680, 600);
    auto* header = new QWidget;
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(8);
    auto* title = heading(shownText(texts_.title), header);
    kit::setLeadingSymbol(*title, "tray.and.arrow.down.fill");
    title->setObjectName(QStringLiteral("hushwarden.dotenv-import.review"));
    headerColumn->addWidget(title);
    headerColumn->addWidget(plainLabel(qs(texts_.counts), header));
    auto* folder = plainLabel(qs(texts_.folder), header);
    folder->setFont(monospace());
    folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    folder->setToolTip(qs(texts_.folder));
    headerColumn->addWidget(folder);

    auto* scroll = new QScrollArea;
    // It takes focus to scroll by keyboard, so a screen reader announces it: by the sheet's title.
    scroll->setAccessibleName(shownText(texts_.title));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // However small the window, the lists show a few names at a time.
    scroll->setMinimumHeight(140);
    auto* content = new QWidget(scroll);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(20);
    addSection(stack, shownText(texts_.filesTitle), texts_.filesSymbol, texts_.files,
               QStringLiteral("hushwarden.dotenv-import.files"), content);
    addSection(stack, shownText(texts_.variablesTitle), "key.fill", texts_.variableNames,
               QStringLiteral("hushwarden.dotenv-import.variables"), content, texts_.activeElsewhere,
               texts_.deactivationConsequence);
    auto* caption = plainLabel(shownText(texts_.captionNotice), content);
    caption->setWordWrap(true);
    kit::setLeadingSymbol(*caption, "eye.slash");
    stack->addWidget(caption);
    auto* callout = plainLabel(shownText(texts_.calloutNotice), content);
    callout->setWordWrap(true);
    callout->setObjectName(QStringLiteral("hushwarden.dotenv-import.callout"));
    kit::setLeadingSymbol(*callout, texts_.calloutIsWarning ? "exclamationmark.triangle.fill" : "hammer.fill");
    if (texts_.calloutIsWarning) {
        variableskit::tintWithStatus(callout, variableskit::StatusTint::red);
    }
    stack->addStretch(1);
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    // The notice of what the import does (the files deleted for good) stands below the lists
    // outside their scrolling, so a short window never hides it below the fold.
    auto* body = new QWidget;
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    bodyColumn->addWidget(scroll, 1);
    auto* calloutRow = new QVBoxLayout;
    calloutRow->setContentsMargins(24, 4, 24, 16);
    calloutRow->setSpacing(10);
    QLabel* conflict = nullptr;
    if (texts_.conflictNotice) {
        // Why the import button does nothing, beside it and never scrolled away: the import
        // would stop on the marked names, so it is not offered.
        conflict = plainLabel(qs(*texts_.conflictNotice), body);
        conflict->setObjectName(QStringLiteral("hushwarden.dotenv-import.conflict"));
        conflict->setWordWrap(true);
        conflict->setTextInteractionFlags(Qt::TextSelectableByMouse);
        kit::setLeadingSymbol(*conflict, "exclamationmark.triangle.fill");
        variableskit::tintWithStatus(conflict, variableskit::StatusTint::red);
        calloutRow->addWidget(conflict);
    }
    callout->setParent(body);
    calloutRow->addWidget(callout);
    callout->setVisible(!texts_.calloutNotice.empty());
    bodyColumn->addLayout(calloutRow);

    auto* cancelButton = kit::makeButton(tr("Cancel"), kit::ButtonRole::secondary, false);
    auto* confirmButton = kit::makeButton(shownText(texts_.confirmTitle),
                                           texts_.confirmIsDestructive ? kit::ButtonRole::destructive : kit::ButtonRole::accented,
                                           false);
    confirmButton->setObjectName(QStringLiteral("hushwarden.dotenv-import.confirm"));
    confirmButton->setEnabled(texts_.confirmEnabled);
    if (conflict != nullptr) {
        confirmButton->setToolTip(conflict->text());
        confirmButton->setAccessibleDescription(conflict->text());
        scroll->setAccessibleDescription(conflict->text());
    }
    confirmButton_ = confirmButton;
    scaffold(*this, header, body, footerRow({cancelButton, confirmButton}));
    // The keyboard starts on the lists, not on Cancel, while the import cannot start: Return
    // there does nothing, where on Cancel it would close the review unread, which could pass
    // for an import done.
    if (!texts_.confirmEnabled) keyboardStart_ = scroll;
    connect(cancelButton, &QAbstractButton::clicked, this, &DotEnvImportReviewView::cancelled);
    connect(confirmButton, &QAbstractButton::clicked, this, &DotEnvImportReviewView::confirm);
}

void DotEnvImportReviewView::confirm() {
    if (!texts_.confirmEnabled) return;
    if (!texts_.finalConfirmationTitle) {
        emit importConfirmed();
        return;
    }
    if (finalConfirmation_) return;
    auto* box = new QMessageBox(QMessageBox::Warning, qs(texts_.finalConfirmationWindowTitle),
                                qs(*texts_.finalConfirmationTitle), QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(shownText(texts_.finalConfirmationMessage));
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
    }
    auto* destroy = box->addButton(tr("Import and Delete Files"), QMessageBox::DestructiveRole);
    destroy->setObjectName(QStringLiteral("hushwarden.dotenv-import.destructive-confirm"));
    auto* keep = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("hushwarden.dotenv-import.destructive-cancel"));
    answerKeysWithCancel(*box, keep);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, destroy](QAbstractButton* clicked) {
        if (clicked == destroy) emit importConfirmed();
    });
    finalConfirmation_ = box;
    box->open();
}

RevealedSecretValueView::RevealedSecretValueView(const RevealedSecretValue& revealed, std::string homeDirectory,
                                                 QWidget* parent)
    : QWidget(parent) {
    // Room for the bands, the value box and the note under it.
    setMinimumSize(560, 440);
    resize(minimumSize());
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(10);
    headerRow->addWidget(new kit::SymbolMark("eye.fill", 28, header), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    titles->addWidget(heading(tr("Raw value"), header));
    auto* name = plainLabel(qs(revealed.secret.name), header);
    name->setFont(monospace());
    titles->addWidget(name);
    headerRow->addLayout(titles, 1);

    auto* body = new QWidget;
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(22, 14, 22, 14);
    stack->setSpacing(16);
    const QString summary = qs(availabilitySummary(revealed.secret.accessPolicy, homeDirectory));
    auto* availability = plainLabel(tr("Availability: %1").arg(summary), body);
    availability->setToolTip(summary);
    stack->addWidget(availability);

    valueBox_ = new QPlainTextEdit(body);
    valueBox_->setObjectName(QStringLiteral("hushwarden.variable-value.raw"));
    valueBox_->setAccessibleName(tr("Raw protected value"));
    valueBox_->setReadOnly(true);
    // No mouse or keyboard selection: a selection would be offered to the X11 primary
    // selection, which any client may read. Copying goes through the button below.
    valueBox_->setTextInteractionFlags(Qt::NoTextInteraction);
    valueBox_->setContextMenuPolicy(Qt::NoContextMenu);
    valueBox_->setLineWrapMode(QPlainTextEdit::NoWrap);
    valueBox_->setUndoRedoEnabled(false);
    valueBox_->setFont(monospace());
    valueBox_->setMinimumSize(480 + 24, 150 + 24);
    QString text = QString::fromUtf8(revealed.value.exposeText().data(),
                                     static_cast<qsizetype>(revealed.value.exposeText().size()));
    valueBox_->setPlainText(text);
    wipe(text);
    stack->addWidget(valueBox_, 1);
    auto* note = plainLabel(tr("Closing this window removes the value from the interface. Activity records "
                               "the variable name and availability, never its value."),
                            body);
    note->setObjectName(QStringLiteral("hushwarden.variable-value.note"));
    note->setFont(kit::kitFont(kit::TextStyle::caption, QFont::Normal));
    variableskit::makeSecondary(note, this);
    note->setWordWrap(true);
    stack->addWidget(note);

    auto* copy = kit::makeButton(tr("Copy Value"), kit::ButtonRole::secondary, false);
    copy->setObjectName(QStringLiteral("hushwarden.variable-value.copy"));
    auto* done = kit::makeButton(tr("Done"), kit::ButtonRole::secondary, false);
    done->setObjectName(QStringLiteral("hushwarden.variable-value.done"));
    scaffold(*this, header, body, footerRow({copy, done}));
    connect(copy, &QAbstractButton::clicked, this, &RevealedSecretValueView::copyValue);
    connect(done, &QAbstractButton::clicked, this, &RevealedSecretValueView::doneRequested);
    doneButton_ = done;
}

RevealedSecretValueView::~RevealedSecretValueView() { clearValue(); }

void RevealedSecretValueView::clearValue() {
    if (!valueBox_) return;
    // Overwrite the document's text with blanks of the same length before dropping it, so
    // the characters do not linger in the buffer Qt reuses; Qt keeps no undo history here.
    const auto length = valueBox_->document()->characterCount();
    if (length > 1) valueBox_->setPlainText(QString(length, QLatin1Char(' ')));
    valueBox_->clear();
}

void RevealedSecretValueView::copyValue() {
    QString text = valueBox_->toPlainText();
    QApplication::clipboard()->setText(text, QClipboard::Clipboard);
    wipe(text);
}

ManagementMutationView::ManagementMutationView(VariablesPageModel& model, ManagementMutationPrompt prompt,
                                               std::string homeDirectory, QWidget* parent)
    : QWidget(parent), model_(model), presenter_(std::move(prompt), std::move(homeDirectory)) {
    setMinimumSize(520, 410);
    resize(600, 430);
    auto* title = heading(shownText(presenter_.title()), nullptr);

    auto* form = new QWidget;
    auto* stack = new QVBoxLayout(form);
    stack->setContentsMargins(22, 14, 22, 14);
    stack->setSpacing(12);
    // The terminal's name comes from the peer: inserted as text into the document, so no
    // markup in it is ever interpreted.
    auto* request = new QTextEdit(form);
    request->setObjectName(QStringLiteral("hushwarden.command-line.request"));
    request->setReadOnly(true);
    request->setFrameShape(QFrame::NoFrame);
    request->setTextInteractionFlags(Qt::NoTextInteraction);
    request->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    request->setMaximumHeight(54);
    request->viewport()->setAutoFillBackground(false);
    QTextCursor cursor(request->document());
    QTextCharFormat plain;
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    // The symbol is an image of the document, at the height of its text.
    const QUrl terminalSymbol(QStringLiteral("hushwarden-symbol:terminal"));
    const int symbolSide = request->fontMetrics().height();
    request->document()->addResource(
        QTextDocument::ImageResource, terminalSymbol,
        kit::symbolImage("terminal.fill", QSize(symbolSide, symbolSide), request->palette().color(QPalette::Text)));
    QTextImageFormat symbolFormat;
    symbolFormat.setName(terminalSymbol.toString());
    symbolFormat.setVerticalAlignment(QTextCharFormat::AlignMiddle);
    cursor.insertImage(symbolFormat);
    // The name goes where the sentence has it, not parsed as part of the sentence.
    const QString sentence = qs(presenter_.terminalRequest());
    const qsizetype at = sentence.indexOf(QStringLiteral("%1"));
    const qsizetype split = at < 0 ? sentence.size() : at;
    cursor.insertText(QStringLiteral("  ") + sentence.left(split), plain);
    cursor.insertText(kit::keepingPathsWhole(qs(presenter_.terminalName())), bold);
    cursor.insertText(sentence.mid(at < 0 ? split : split + 2), plain);
    stack->addWidget(request);

    auto* variable = new QHBoxLayout();
    variable->addWidget(plainLabel(tr("Variable"), form));
    auto* name = plainLabel(qs(presenter_.variableName()), form);
    name->setFont(monospace());
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    variable->addWidget(name, 1, Qt::AlignRight);
    stack->addLayout(variable);
    auto* availability = new QHBoxLayout();
    availability->addWidget(plainLabel(tr("Availability"), form));
    availability->addWidget(plainLabel(qs(presenter_.availability()), form), 1, Qt::AlignRight);
    stack->addLayout(availability);
    if (const auto guidance = presenter_.guidanceText()) {
        auto* label = plainLabel(qs(*guidance), form);
        kit::setLeadingSymbol(*label, "questionmark.circle");
        label->setObjectName(QStringLiteral("hushwarden.command-line.guidance"));
        label->setWordWrap(true);
        variableskit::tintWithStatus(label, variableskit::StatusTint::orange);
        stack->addWidget(label);
    }
    if (const auto fieldTitle = presenter_.valueFieldTitle()) {
        valueField_ = new QLineEdit(form);
        valueField_->setPlaceholderText(shownText(*fieldTitle));
        valueField_->setAccessibleName(shownText(*fieldTitle));
        valueField_->setEchoMode(QLineEdit::Password);
        valueField_->setMaxLength(ManagementMutationPresenter::maximumValueBytes * 4);  // the rule counts bytes
        stack->addWidget(valueField_);
        connect(valueField_, &QLineEdit::textChanged, this, &ManagementMutationView::refreshConfirm);
    }
    auto* footnote = plainLabel(shownText(presenter_.footnote()), form);
    footnote->setWordWrap(true);
    kit::setLeadingSymbol(*footnote,
                          presenter_.footnoteIsWarning() ? "exclamationmark.triangle.fill" : "lock.shield.fill");
    if (presenter_.footnoteIsWarning()) {
        variableskit::tintWithStatus(footnote, variableskit::StatusTint::red);
    }
    stack->addWidget(footnote);
    stack->addStretch(1);

    auto* cancelButton = kit::makeButton(tr("Cancel"), kit::ButtonRole::secondary, false);
    confirmButton_ = kit::makeButton(shownText(presenter_.confirmTitle()),
                                      presenter_.confirmIsDestructive() ? kit::ButtonRole::destructive : kit::ButtonRole::primary,
                                      false);
    scaffold(*this, title, form, footerRow({cancelButton, confirmButton_}));
    connect(cancelButton, &QAbstractButton::clicked, this, &ManagementMutationView::cancel);
    connect(confirmButton_, &QAbstractButton::clicked, this, &ManagementMutationView::confirm);
    refreshConfirm();
    if (valueField_) valueField_->setFocus();
}

ManagementMutationView::~ManagementMutationView() {
    clearField();
    // Closed without an answer: the request ends as cancelled.
    if (!answered_) model_.resolveManagementMutationPrompt(ManagementMutationPromptResult::cancelled());
}

void ManagementMutationView::refreshConfirm() {
    const SecretBytes typed = valueField_ ? secretFromText(valueField_->text()) : SecretBytes();
    confirmButton_->setEnabled(presenter_.confirmEnabled(typed.exposeText()));
}

void ManagementMutationView::clearField() {
    if (!valueField_) return;
    const QSignalBlocker quiet(valueField_);
    valueField_->clear();
}

void ManagementMutationView::cancel() {
    if (answered_) return;
    answered_ = true;
    clearField();
    model_.resolveManagementMutationPrompt(ManagementMutationPromptResult::cancelled());
}

void ManagementMutationView::confirm() {
    if (answered_ || !confirmButton_->isEnabled()) return;
    answered_ = true;
    if (presenter_.kind() == ManagementMutationPresenter::Kind::remove) {
        model_.resolveManagementMutationPrompt(ManagementMutationPromptResult::confirmedDelete());
        return;
    }
    ManagementMutationPromptResult result =
        ManagementMutationPromptResult::entered(secretFromText(valueField_->text()));
    clearField();  // empty before the model hears the answer
    model_.resolveManagementMutationPrompt(std::move(result));
}

DotEnvFolderPicker::DotEnvFolderPicker(QObject* parent)
    : QObject(parent),
      validator_([](const std::string& folder) { DotEnvImporter::validateFolder(folder); }),
      bus_(QDBusConnection::sessionBus()),
      home_(QDir::homePath().toStdString()) {
    waitCheck_.setSingleShot(true);
    waitCheck_.setInterval(WardenTabPresenter::folderAnswerLimit);
    connect(&waitCheck_, &QTimer::timeout, this, &DotEnvFolderPicker::showWait);
    portalWait_.setSingleShot(true);
    portalWait_.setInterval(WardenTabPresenter::folderAnswerLimit);
    connect(&portalWait_, &QTimer::timeout, this, [this] {
        portalWaitDue_ = true;
        showPortalWait();
    });
    // The person came back to the window while the chooser still has not answered.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && portalWaitDue_) showPortalWait();
    });
}

DotEnvFolderPicker::~DotEnvFolderPicker() {
    // The alert's Cancel must not reach a picker that is going.
    if (waitAlert_) waitAlert_->disconnect(this);
    if (checkCancel_) checkCancel_->cancel();
    if (portalAlert_) {
        portalAlert_->disconnect(this);
        portalAlert_->close();
    }
    // A chooser still open is let go, never waited for.
    if (ownChooser_) ownChooser_->abandon();
    // One with no window under it (none was given, or it went first) would outlive every window.
    if (refusalAlert_ && refusalAlert_->parent() == nullptr) delete refusalAlert_.data();
}

namespace {

// Qt's dialog, where no portal answers: Choose hands the folder to the picker's check and
// the dialog stays open until the check takes it. Not QFileDialog::accept, which looks at
// the folder again on the window's thread.
class ValidatingFolderDialog final : public QFileDialog {
public:
    ValidatingFolderDialog(QWidget* parent, DotEnvFolderPicker& picker)
        : QFileDialog(parent, DotEnvFolderPicker::tr("Choose an environment folder")), picker_(&picker) {}

    void accept() override {
        const QStringList chosen = selectedFiles();
        if (chosen.size() != 1 || !picker_) return;
        // The dialog stays up while the folder is checked: a completion list left open would
        // keep the keyboard from it, and from the wait alert over it.
        closeOwnPopups();
        picker_->check(chosen.front().toStdString());
    }
    // The check took the folder. Qt ignores a window's activation while any popup is open, and
    // the completion list may be open again by now: left open as the dialog went, the window
    // behind would hold the keyboard with Qt none the wiser, drawn inactive, Tab moving nothing.
    void take() {
        closeOwnPopups();
        done(QDialog::Accepted);
    }

private:
    // The name field's completion list (a window of its own, parented to none) and any menu of
    // the dialog's; a popup of another of the application's windows is left alone.
    void closeOwnPopups() {
        const QList<QCompleter*> completers = findChildren<QCompleter*>();
        while (QWidget* popup = QApplication::activePopupWidget()) {
            bool own = false;
            for (const QWidget* above = popup; above != nullptr && !own; above = above->parentWidget()) {
                own = above == this;
            }
            for (const QCompleter* completer : completers) own = own || completer->popup() == popup;
            if (!own) return;
            popup->close();
            if (QApplication::activePopupWidget() == popup) return;  // it refused to close
        }
    }

    QPointer<DotEnvFolderPicker> picker_;
};

}  // namespace

void DotEnvFolderPicker::present(QWidget* parent, std::function<void(std::string)> completion) {
    if (isPresenting()) return;
    parent_ = parent;
    completion_ = std::move(completion);
    accepted_.reset();
    if (!bus_ || !bus_->isConnected()) {
        openDialog();
        return;
    }
    auto* chooser = new DesktopFolderChooser(*bus_, this);
    chooser_ = chooser;
    connect(chooser, &DesktopFolderChooser::finished, this,
            [this, chooser](DesktopFolderChooser::Outcome outcome, const QString& folder) {
                chooser->deleteLater();
                chooser_ = nullptr;
                endPortal();
                switch (outcome) {
                case DesktopFolderChooser::Outcome::chosen: check(folder.toStdString()); return;
                case DesktopFolderChooser::Outcome::cancelled: end(std::nullopt); return;
                case DesktopFolderChooser::Outcome::unanswered: openDialog(); return;
                case DesktopFolderChooser::Outcome::failed: openDialogAfterPortal(); return;
                }
            });
    chooser->open({kit::desktopParentWindow(parent), tr("Choose an environment folder"), tr("Choose"), QDir::homePath()});
    portalWait_.start();
}

void DotEnvFolderPicker::showPortalWait() {
    if (!chooser_ || portalAlert_) return;
    // The chooser is a window of another program: while it is up, it has the keyboard and
    // this application does not. An alert now would take the keyboard from it.
    if (QGuiApplication::applicationState() != Qt::ApplicationActive) return;
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Choose an environment folder"),
                                tr("The desktop's folder chooser has not answered. If it did not open, choose the "
                                   "folder in Hushwarden's own dialog instead."),
                                QMessageBox::NoButton, parent_.data());
    box->setObjectName(QStringLiteral("hushwarden.dotenv-import.portal-wait"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Return opens the application's dialog, which changes nothing by itself; Escape cancels.
    QPushButton* own = box->addButton(tr("Use Hushwarden's Dialog"), QMessageBox::AcceptRole);
    box->setDefaultButton(own);
    box->setEscapeButton(
        box->addButton(QCoreApplication::translate("hushwarden::WardenTab", "Cancel"), QMessageBox::RejectRole));
    connect(box, &QMessageBox::buttonClicked, this, [this, own](QAbstractButton* clicked) {
        // Closing the request closes the portal's chooser too, where it did open after all.
        if (QPointer<DesktopFolderChooser> going = std::exchange(chooser_, nullptr)) {
            going->disconnect(this);
            going->deleteLater();
        }
        endPortal();
        if (clicked == own) {
            openDialog();
        } else {
            end(std::nullopt);
        }
    });
    portalAlert_ = box;
    box->open();
}

void DotEnvFolderPicker::endPortal() {
    portalWait_.stop();
    portalWaitDue_ = false;
    if (QPointer<QMessageBox> box = std::exchange(portalAlert_, nullptr)) {
        box->disconnect(this);
        box->close();
    }
}

void DotEnvFolderPicker::openDialogAfterPortal() {
    openDialog();
    auto* box = new QMessageBox(QMessageBox::Information, tr("Choose an environment folder"),
                                tr("The desktop's folder chooser gave no folder on this computer that Hushwarden can "
                                   "open, so Hushwarden's own folder dialog opened instead. Choose the folder here."),
                                QMessageBox::Ok, dialog_ ? static_cast<QWidget*>(dialog_.data()) : parent_.data());
    box->setObjectName(QStringLiteral("hushwarden.dotenv-import.portal-failed"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void DotEnvFolderPicker::openDialog() {
    if (OwnFolderChooser::available()) {
        openOwnChooser();
    } else {
        openDialogHere();
    }
}

void DotEnvFolderPicker::openOwnChooser() {
    auto* chooser = new OwnFolderChooser(this);
    ownChooser_ = chooser;
    connect(chooser, &OwnFolderChooser::finished, this,
            [this, chooser](OwnFolderChooser::Outcome outcome, const QString& folder) {
                chooser->deleteLater();
                ownChooser_ = nullptr;
                switch (outcome) {
                case OwnFolderChooser::Outcome::chosen: check(folder.toStdString()); return;
                case OwnFolderChooser::Outcome::cancelled:
                case OwnFolderChooser::Outcome::closed: end(std::nullopt); return;
                case OwnFolderChooser::Outcome::failed:
                case OwnFolderChooser::Outcome::tooManyWaiting: break;
                }
                const bool tooMany = outcome == OwnFolderChooser::Outcome::tooManyWaiting;
                auto* box = new QMessageBox(QMessageBox::Warning,
                                            tooMany ? OwnFolderChooser::tooManyWaitingTitle()
                                                    : tr("Choose an environment folder"),
                                            tooMany
                                                ? OwnFolderChooser::tooManyWaitingText()
                                                : tr("Hushwarden's folder chooser could not be opened, or ended "
                                                     "without a folder."),
                                            QMessageBox::Ok, parent_.data());
                box->setTextFormat(Qt::PlainText);
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->open();
                end(std::nullopt);
            });
    chooser->open(parent_, {tr("Choose an environment folder"), tr("Choose"), QDir::homePath()});
}

void DotEnvFolderPicker::openDialogHere() {
    auto* dialog = new ValidatingFolderDialog(parent_, *this);
    dialog->setLabelText(QFileDialog::Accept, tr("Choose"));
    dialog->setFileMode(QFileDialog::Directory);
    // Where a person keeps projects, not wherever the application happened to be started.
    dialog->setDirectory(QDir::homePath());
    dialog->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks |
                       QFileDialog::DontUseNativeDialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setToolTip(tr("Choose a project folder containing .env, .env.local, or another supported .env.* file."));
    dialog_ = dialog;
    connect(dialog, &QFileDialog::finished, this, [this](int result) {
        dialog_ = nullptr;
        // Closed while its folder was still being checked: that check answers nobody.
        stopChecking();
        end(result == QDialog::Accepted ? std::exchange(accepted_, std::nullopt) : std::nullopt);
    });
    dialog->open();
}

void DotEnvFolderPicker::check(std::string folder) {
    // A later Choose in Qt's dialog replaces the folder being checked.
    const std::uint64_t generation = ++generation_;
    checking_ = true;
    checkingFolder_ = folder;
    if (!waitAlert_) waitCheck_.start();
    if (checkCancel_) checkCancel_->cancel();
    checkCancel_.reset();
    try {
        checkCancel_ = std::make_shared<Cancellation>();
    } catch (const std::exception&) {
        // No descriptor left: the check waits on without one.
    }
    // The check never touches the picker; a late answer is dropped by the generation, or with
    // the picker by background_.
    background_.run<Refusal>(
        fileWorkPool(),
        [validator = validator_, own = ownValidator_, cancel = checkCancel_, folder] {
            try {
                if (own) {
                    FolderCheckWork::checkImportFolder(folder, cancel.get());
                } else {
                    validator(folder);
                }
            } catch (const DotEnvImportError& refusal) {
                return Refusal{true, refusal.what()};
            } catch (const std::exception&) {
                // Other failures may carry paths of the folder: the generic sentence instead.
                return Refusal{true, {}};
            }
            return Refusal{};
        },
        [this, generation, folder](Refusal refusal) { checked(generation, folder, refusal); });
}

void DotEnvFolderPicker::checked(std::uint64_t generation, const std::string& folder, const Refusal& refusal) {
    if (generation != generation_ || !checking_) return;
    if (!refusal.refused && dialog_) {
        // The dialog goes first, and the wait alert over it, if the check took that long, only
        // as the dialog's end stops the check: the window manager then hands the keyboard on
        // from the alert, past the dialog already gone, to the window behind. Closed the other
        // way round, it hands it from the alert to the dialog, which has gone by the time the
        // keyboard would reach it, and no window of the application has it.
        accepted_ = folder;
        static_cast<ValidatingFolderDialog*>(dialog_.data())->take();
        return;
    }
    stopChecking();
    if (!refusal.refused) {
        end(folder);
        return;
    }
    QWidget* over = dialog_ ? static_cast<QWidget*>(dialog_.data()) : parent_.data();
    // A command it names ("pwd -P") or a path moves to the next line whole, as on every alert.
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Choose an environment folder"),
                                refusal.fixedSentence.empty()
                                    ? tr("The selected folder could not be read.")
                                    : kit::keepingPathsWhole(QString::fromStdString(refusal.fixedSentence)),
                                QMessageBox::Ok, over);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    refusalAlert_ = box;
    box->open();
    // Qt's dialog stays open for another choice; the portal's has closed.
    if (!dialog_) end(std::nullopt);
}

void DotEnvFolderPicker::showWait() {
    if (!checking_ || waitAlert_) return;
    QWidget* over = dialog_ ? static_cast<QWidget*>(dialog_.data()) : parent_.data();
    auto* box = variableskit::makeAlert(
        over, WardenTabPresenter::folderWaitTexts(UserPathPresentation::abbreviatedPath(checkingFolder_, home_)), QMessageBox::Warning);
    box->setObjectName(QStringLiteral("importWait"));
    answerKeysWithCancel(*box, box->addButton(QCoreApplication::translate("hushwarden::WardenTab", "Cancel"),
                                              QMessageBox::RejectRole));
    connect(box, &QMessageBox::finished, this, &DotEnvFolderPicker::cancelCheck);
    waitAlert_ = box;
    box->open();
}

void DotEnvFolderPicker::cancelCheck() {
    if (!checking_) return;
    // The check may wait on in the kernel; its answer comes to no generation asked for.
    ++generation_;
    stopChecking();
    // Qt's dialog stays open for another folder; after the portal there is nothing to go back to.
    if (!dialog_) end(std::nullopt);
}

void DotEnvFolderPicker::stopChecking() {
    checking_ = false;
    // A worker still checking is let go: the folder may never answer it.
    if (const std::shared_ptr<Cancellation> cancel = std::exchange(checkCancel_, nullptr)) cancel->cancel();
    waitCheck_.stop();
    if (QPointer<QMessageBox> box = std::exchange(waitAlert_, nullptr)) {
        box->disconnect(this);
        box->close();
    }
}

void DotEnvFolderPicker::end(std::optional<std::string> folder) {
    auto answer = std::move(completion_);
    completion_ = nullptr;
    if (folder && answer) answer(std::move(*folder));
}

}  // namespace hushwarden
