#include "app/pages/TerminalViews.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/components/Surfaces.h"
#include "app/pages/PageWidgets.h"
#include "app/terminals/TerminalDiscovery.h"

namespace hushwarden {

namespace {

QString pageText(const char* text) { return QCoreApplication::translate("TerminalsTab", text); }

QFrame* divider() { return pageDivider(); }

}  // namespace

// ---------------------------------------------------------------------------------

TerminalIdentitySummaryView::TerminalIdentitySummaryView(const ApprovedTerminal& terminal, const PageContext& context,
                                                         QWidget* parent)
    : QWidget(parent) {
    const TerminalIdentityFacts facts = terminalIdentityFacts(terminal, context);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* name = new ElidedLabel(facts.name, Qt::ElideRight);
    name->setObjectName(QStringLiteral("name"));
    QFont nameFont = name->font();
    nameFont.setWeight(QFont::Medium);
    name->setFont(nameFont);
    column->addWidget(name);

    auto* line = new QHBoxLayout;
    line->setSpacing(5);
    auto* identifier = new ElidedLabel(facts.identifier, Qt::ElideMiddle);
    identifier->setSecondary(true);
    identifier->setObjectName(QStringLiteral("identifier"));
    auto* bullet = new PlainLabel(QStringLiteral("•"));
    bullet->setSecondary(true);
    bullet->setWordWrap(false);
    auto* authority = new PlainLabel(facts.authority);
    authority->setWordWrap(false);
    authority->setSecondary(true);
    authority->setObjectName(QStringLiteral("authority"));
    // The authority is what tells two look-alike names apart: never squeezed.
    authority->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    line->addWidget(identifier);
    line->addWidget(bullet);
    line->addWidget(authority);
    line->addStretch(1);
    column->addLayout(line);

    auto* location = new ElidedLabel(facts.location, Qt::ElideMiddle);
    location->setSecondary(true);
    location->setObjectName(QStringLiteral("location"));
    column->addWidget(location);
}

// ---------------------------------------------------------------------------------

TerminalApprovalConfirmationView::TerminalApprovalConfirmationView(const ApprovedTerminal& terminal,
                                                                   const PageContext& context,
                                                                   std::function<void()> onCancel,
                                                                   std::function<void()> onApprove, QWidget* parent)
    : QWidget(parent) {
    const TerminalIdentityFacts facts = terminalIdentityFacts(terminal, context);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The scaffold gives the header and footer their bands, margins and dividers.
    auto* header = new QWidget;
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(8);
    auto* title = new PlainLabel(TerminalReviewTexts::title());
    title->setPointSizeDelta(6, true);
    setIdentifier(*title, "hushwarden.terminal-approval-confirmation");
    auto* warning = new PlainLabel(TerminalReviewTexts::warning());
    warning->setSecondary(true);
    headerColumn->addWidget(title);
    headerColumn->addWidget(warning);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    blendScrolling(scroll);
    auto* rows = new QWidget;
    auto* rowsColumn = new QVBoxLayout(rows);
    rowsColumn->setContentsMargins(24, 24, 24, 24);
    rowsColumn->setSpacing(18);
    const std::pair<QString, std::pair<QString, const char*>> facts4[] = {
        {TerminalReviewTexts::nameTitle(), {facts.name, "hushwarden.terminal-approval.name"}},
        {TerminalReviewTexts::identifierTitle(), {facts.identifier, "hushwarden.terminal-approval.identifier"}},
        {TerminalReviewTexts::authorityTitle(), {facts.authority, "hushwarden.terminal-approval.authority"}},
        {TerminalReviewTexts::locationTitle(), {facts.location, "hushwarden.terminal-approval.location"}},
    };
    for (const auto& [rowTitle, value] : facts4) {
        auto* row = new QWidget;
        setIdentifier(*row, value.second);
        row->setAccessibleName(value.first);
        auto* rowColumn = new QVBoxLayout(row);
        rowColumn->setContentsMargins(0, 0, 0, 0);
        rowColumn->setSpacing(5);
        auto* caption = new PlainLabel(rowTitle);
        caption->setSecondary(true);
        caption->setPointSizeDelta(-1, true);
        auto* text = new PlainLabel(value.first);
        text->setObjectName(QStringLiteral("value"));
        text->setMonospaced();
        text->setSelectable();
        // A long identifier or path wraps anywhere rather than being cut.
        text->setWordWrap(true);
        rowColumn->addWidget(caption);
        rowColumn->addWidget(text);
        rowsColumn->addWidget(row);
    }
    rowsColumn->addStretch();
    scroll->setWidget(rows);

    auto* footerRow = new QWidget;
    auto* footer = new QHBoxLayout(footerRow);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(10);
    auto* cancel = kit::makeButton(pageText("Cancel"), kit::ButtonRole::secondary);
    auto* approve = kit::makeButton(pageText("Approve Terminal"), kit::ButtonRole::primary);
    setIdentifier(*approve, "hushwarden.terminal-approval.approve");
    footer->addWidget(cancel);
    footer->addWidget(approve);
    auto* scaffold = new kit::ModalScaffold(header, scroll, footerRow);
    // The header takes the band's whole width, not half of it beside the band's spacer.
    if (auto* band = qobject_cast<QBoxLayout*>(scaffold->headerBand()->layout())) {
        for (int i = 0; i < band->count(); ++i) band->setStretch(i, band->itemAt(i)->widget() == header ? 1 : 0);
    }
    column->addWidget(scaffold);

    connect(cancel, &QAbstractButton::clicked, this, [onCancel] { onCancel(); });
    connect(approve, &QAbstractButton::clicked, this, [onApprove] { onApprove(); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [onCancel] { onCancel(); });
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* ret = new QShortcut(QKeySequence(key), this);
        ret->setContext(Qt::WidgetWithChildrenShortcut);
        connect(ret, &QShortcut::activated, this, [onApprove] { onApprove(); });
    }
}

// ---------------------------------------------------------------------------------

ProgramFilePicker systemProgramFilePicker() {
    return [](QWidget* parent, std::function<void(std::optional<std::string>)> chosen) {
        auto* dialog = new QFileDialog(parent, QCoreApplication::translate("TerminalsTab", "Choose a terminal program"),
                                       QStringLiteral("/usr/bin"));
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setFilter(QDir::Files | QDir::Executable | QDir::AllDirs | QDir::NoDotAndDotDot);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen](int result) {
            const QStringList files = dialog->selectedFiles();
            if (result != QDialog::Accepted || files.isEmpty()) {
                chosen(std::nullopt);
            } else {
                chosen(files.front().toStdString());
            }
        });
        dialog->open();
    };
}

TerminalsTab::TerminalsTab(TerminalPageModel& model, bool isEmbedded, PageContext context, ProgramFilePicker picker,
                           QWidget* parent)
    : QWidget(parent), model_(model), embedded_(isEmbedded), context_(std::move(context)), picker_(std::move(picker)) {
    installPageCanvas(this);
    if (embedded_) {
        setMinimumHeight(460);
    } else {
        setMinimumSize(590, 460);
        resize(680, 540);
    }
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(24, 24, 24, 24);
    page->setSpacing(18);

    auto* title = new PlainLabel(pageText("Approved Terminals"));
    title->setPointSizeDelta(6, true);
    setIdentifier(*title, "hushwarden.approved-terminals");
    auto* description = new PlainLabel(
        pageText("Choose which terminal apps can request protected values through local zsh sessions. SSH and nested shells "
           "are always blocked. Release protection controls when computer authentication is required."));
    description->setSecondary(true);
    previewNote_ = new QWidget;
    auto* previewRow = new QHBoxLayout(previewNote_);
    previewRow->setContentsMargins(0, 0, 0, 0);
    previewRow->setSpacing(6);
    previewRow->addWidget(new SymbolView("info.circle", TextTone::secondary, 14));
    auto* previewText =
        new PlainLabel(pageText("Development preview — changes on this page are shown in memory and are not saved."));
    previewText->setSecondary(true);
    previewText->setPointSizeDelta(-1);
    previewRow->addWidget(previewText, 1);
    page->addWidget(title);
    page->addWidget(description);
    page->addWidget(previewNote_);

    body_ = new QStackedWidget;
    // The list panel.
    auto* listPanel = new kit::GlassListSurface;
    auto* listColumn = new QVBoxLayout(listPanel);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    listOrEmpty_ = new QStackedWidget;
    list_ = new QListWidget;
    blendScrolling(list_);
    list_->setMinimumHeight(270);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    // Room around the rows for the selected row's rounded surface and its shadow.
    list_->setSpacing(4);
    list_->setAccessibleName(pageText("Approved terminals"));
    setIdentifier(*list_, "hushwarden.approved-terminals.list");
    auto* empty = makeStatePanel(pageText("No terminal apps approved"), "macwindow.badge.plus", StateTone::neutral,
                                 pageText("Use + to choose a signed terminal app or executable."), {}, /*inset=*/true);
    empty->setMinimumHeight(270);
    listOrEmpty_->addWidget(list_);
    listOrEmpty_->addWidget(empty);
    listColumn->addWidget(listOrEmpty_, 1);
    listColumn->addWidget(divider());
    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(0, 0, 0, 0);
    toolbar->setSpacing(0);
    auto tool = [&](const char* glyph, const QString& text, const char* identifier) {
        auto* button = new QToolButton;
        button->setText(QString::fromUtf8(glyph));
        button->setFixedSize(36, 30);
        button->setAutoRaise(true);
        button->setToolTip(text);
        button->setAccessibleName(text);
        button->setCursor(Qt::PointingHandCursor);
        setIdentifier(*button, identifier);
        return button;
    };
    auto* add = tool("+", pageText("Choose another terminal app or executable"), "hushwarden.approved-terminals.add");
    auto* remove = tool("−", pageText("Remove selected app"), "hushwarden.approved-terminals.remove");
    auto* refresh = tool("↻", pageText("Refresh terminal apps"), "hushwarden.approved-terminals.refresh");
    add_ = add;
    remove_ = remove;
    refresh_ = refresh;
    toolbar->addWidget(add);
    toolbar->addWidget(remove);
    toolbar->addStretch();
    toolbar->addWidget(refresh);
    auto* toolbarHost = new QWidget;
    toolbarHost->setFixedHeight(38);
    toolbarHost->setLayout(toolbar);
    listColumn->addWidget(toolbarHost);

    // The load-failure panel.
    auto* failureHost = new QWidget;
    setIdentifier(*failureHost, "hushwarden.approved-terminals.failure");
    auto* failureColumn = new QVBoxLayout(failureHost);
    failureColumn->setContentsMargins(0, 24, 0, 24);
    retry_ = kit::makeButton(pageText("Try Again"), kit::ButtonRole::primary);
    setIdentifier(*retry_, "hushwarden.approved-terminals.failure.retry");
    auto* failure = makeStatePanel(pageText("Terminal approvals couldn’t be loaded"), "exclamationmark.shield.fill",
                                   StateTone::warning, QString(), {retry_});
    failureDescription_ = failure->findChild<PlainLabel*>(QStringLiteral("description"));
    failureColumn->addWidget(failure, 0, Qt::AlignCenter);
    body_->addWidget(listPanel);
    body_->addWidget(failureHost);
    page->addWidget(body_, 1);

    auto* bottom = new QHBoxLayout;
    footer_ = new PlainLabel;
    footer_->setSecondary(true);
    footer_->setPointSizeDelta(-1);
    bottom->addWidget(footer_, 1);
    if (!embedded_) {
        auto* done = kit::makeButton(pageText("Done"), kit::ButtonRole::secondary);
        setIdentifier(*done, "hushwarden.approved-terminals.done");
        // The sheet's default button: Return closes it.
        for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
            auto* ret = new QShortcut(QKeySequence(key), this);
            ret->setContext(Qt::WidgetWithChildrenShortcut);
            connect(ret, &QShortcut::activated, done, &QAbstractButton::click);
        }
        connect(done, &QAbstractButton::clicked, this, [this] {
            if (onDone_) onDone_();
        });
        bottom->addWidget(done);
    }
    page->addLayout(bottom);

    connect(add, &QToolButton::clicked, this, [this] { chooseProgram(); });
    connect(remove, &QToolButton::clicked, this, [this] {
        presenter_.removeRequested(model_.approvedTerminals());
        showSheetsAndAlerts();
    });
    connect(refresh, &QToolButton::clicked, this, [this] { model_.reloadApprovedTerminals(); });
    connect(retry_, &QAbstractButton::clicked, this, [this] { model_.reloadApprovedTerminals(); });
    connect(&model_, &TerminalPageModel::changed, this, [this] { scheduleRebuild(); });
    rebuild();
}

void TerminalsTab::scheduleRebuild() {
    rebuildSoon_.request();
}

void TerminalsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Once the page is on screen, not from inside its showing.
    QMetaObject::invokeMethod(this, [this] { showSheetsAndAlerts(); }, Qt::QueuedConnection);
}

TerminalsTab::~TerminalsTab() = default;

void TerminalsTab::rebuild() {
    const std::vector<ApprovedTerminal> terminals = model_.approvedTerminals();
    const TerminalsPagePresentation p = presentTerminalsPage(
        {terminals, model_.approvedTerminalsLoadError(), model_.isTeamSigned(), model_.isUIOperationInProgress()},
        presenter_.selectedTerminalID());
    previewNote_->setVisible(p.showsDevelopmentPreviewNote);
    body_->setCurrentIndex(p.showsLoadFailure ? 1 : 0);
    if (failureDescription_) failureDescription_->setText(p.loadFailureDescription);
    retry_->setEnabled(!model_.isUIOperationInProgress());
    listOrEmpty_->setCurrentIndex(p.showsEmptyList ? 1 : 0);
    add_->setEnabled(p.addEnabled);
    remove_->setEnabled(p.removeEnabled);
    refresh_->setEnabled(p.refreshEnabled);
    footer_->setText(p.footer);
    rebuildRows();
    showSheetsAndAlerts();
}

void TerminalsTab::rebuildRows() {
    const std::vector<ApprovedTerminal> terminals = model_.approvedTerminals();
    const bool idle = !model_.isUIOperationInProgress();
    list_->clear();
    for (const ApprovedTerminal& terminal : terminals) {
        auto* row = new SelectableRow;
        setIdentifier(*row, terminalRowIdentifier(terminal.id));
        const bool selected = presenter_.selectedTerminalID() == terminal.id;
        row->setAccessibleName(terminalRowAccessibleLabel(terminalIdentityFacts(terminal, context_)));
        row->setAccessibleDescription(selected ? pageText("Selected") : pageText("Not selected"));
        row->setSelected(selected);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(10, 7, 10, 7);
        layout->setSpacing(12);
        auto* select = new QToolButton;
        select->setObjectName(QStringLiteral("select"));
        select->setAutoRaise(true);
        select->setCursor(Qt::PointingHandCursor);
        select->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* selectLayout = new QHBoxLayout(select);
        selectLayout->setContentsMargins(0, 0, 0, 0);
        selectLayout->setSpacing(12);
        auto* icon = new SymbolView("terminal", TextTone::readableAccent, 34);
        icon->setTiled(true);
        selectLayout->addWidget(icon);
        selectLayout->addWidget(new TerminalIdentitySummaryView(terminal, context_), 1);
        selectLayout->addSpacing(18);
        select->setMinimumHeight(48);
        auto* toggle = makeSwitch(terminalApprovalSwitchLabel(terminal));
        toggle->setObjectName(QStringLiteral("approve"));
        toggle->setChecked(isTerminalEnabled(terminals, terminal.id));
        toggle->setEnabled(idle);
        layout->addWidget(select, 1);
        layout->addWidget(toggle);
        const Uuid id = terminal.id;
        // Rows are rebuilt after the click has returned: a rebuild deletes the row whose
        // button is still delivering it.
        connect(select, &QToolButton::clicked, this, [this, id] {
            presenter_.toggleSelection(id);
            scheduleRebuild();
        });
        onUserFlip(toggle, this, [this, terminal](bool on) {
            presenter_.approvalToggled(terminal, on, model_);
            scheduleRebuild();
        });
        auto* item = new QListWidgetItem(list_);
        item->setSizeHint(QSize(0, 64));
        list_->setItemWidget(item, row);
    }
}

void TerminalsTab::chooseProgram() {
    QPointer<TerminalsTab> self(this);
    picker_(this, [self](std::optional<std::string> path) {
        if (self) self->programChosen(path);
    });
}

void TerminalsTab::programChosen(const std::optional<std::string>& path) {
    if (!path) return;  // cancelled: nothing to say
    try {
        presenter_.candidateChosen(model_.terminalCandidate(*path));
    } catch (const TerminalDiscoveryError& error) {
        presenter_.candidateFailed(QString::fromUtf8(error.what()));
    }
    rebuild();
}

void TerminalsTab::showSheetsAndAlerts() {
    if (presenter_.pendingApproval() && !reviewSheet_) {
        auto* review = new TerminalApprovalConfirmationView(
            *presenter_.pendingApproval(), context_,
            [this] {
                presenter_.reviewCancelled();
                if (reviewSheet_) reviewSheet_->deleteLater();
                rebuild();
            },
            [this] {
                if (reviewSheet_) reviewSheet_->deleteLater();
                presenter_.reviewApproved(model_);
                rebuild();
            });
        reviewSheet_ = new PageSheet(review, TerminalApprovalConfirmationView::size().boundedTo(window()->size()), window());
    }
    if (presenter_.pendingRemoval() && !removalDialog_) {
        auto* box = new QMessageBox(QMessageBox::Warning, presenter_.removalTitle(),
                                    pageText("New local zsh sessions from this app will no longer be able to request protected "
                                       "values."),
                                    QMessageBox::NoButton, this);
        box->setTextFormat(Qt::PlainText);
        box->setWindowModality(Qt::WindowModal);
        box->setInformativeText(presenter_.removalTitle());
        auto* removeButton = box->addButton(pageText("Remove Approval"), QMessageBox::DestructiveRole);
        box->addButton(pageText("Cancel"), QMessageBox::RejectRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        setIdentifier(*box, "hushwarden.approved-terminals.remove-confirmation");
        connect(box, &QMessageBox::finished, this, [this, box, removeButton] {
            if (box->clickedButton() == removeButton) {
                presenter_.removalConfirmed(model_);
            } else {
                presenter_.removalDismissed();
            }
            rebuild();
        });
        removalDialog_ = box;
        box->open();
    }
    if (presenter_.importError() && !importAlert_) {
        auto* box = new QMessageBox(QMessageBox::Warning, pageText("App or executable couldn’t be selected"),
                                    presenter_.importErrorText(), QMessageBox::Ok, this);
        box->setTextFormat(Qt::PlainText);
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        setIdentifier(*box, "hushwarden.approved-terminals.import-error");
        connect(box, &QMessageBox::finished, this, [this] {
            presenter_.importErrorDismissed();
            rebuild();
        });
        importAlert_ = box;
        box->open();
    }
    if (model_.errorMessage() && !errorAlert_) {
        const std::string message = *model_.errorMessage();
        errorAlert_ = openErrorAlert(*this, message.empty() ? pageText("Unknown error") : verbatim(message),
                                     [this] { model_.clearErrorMessage(); });
    }
}

}  // namespace hushwarden
