/*
 * Shows the state of a FolderSetupPresenter as a modal panel: a heading with the variable's name,
 * a scrolling list of folders and a row of buttons. The panel decides nothing about the setup
 * itself: Check Again and Apply call the presenter, its stateChanged signal leads to refresh(),
 * and refresh() copies titles and flags into the widgets and builds the folder rows anew. Closing
 * is only requested, through dismissRequested. Colours fixed in style sheets and palettes take a
 * second path, where changeEvent calls restyle() and rebuildRows(). The presenter is held by
 * reference and must outlive the panel.
 */
#include "app/editor/FolderSetupPanel.h"

#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/components/KitColor.h"
#include "app/components/Panels.h"
#include "app/components/Surfaces.h"
#include "app/editor/EditorControls.h"

namespace hushwarden {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The return after the switch gives a value outside the enumerators the accent.
EditorTint editorTint(SelectorTint tint) {
    switch (tint) {
    case SelectorTint::accent: return EditorTint::accent;
    case SelectorTint::warning: return EditorTint::warning;
    case SelectorTint::success: return EditorTint::success;
    }
    return EditorTint::accent;
}

// Plain text is set explicitly because a label otherwise guesses the format, and a path or name
// that looks like markup would be rendered and not shown as written.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFont monospaced(int pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// Writes a colour the way a Qt style sheet reads it, with alpha from 0 to 255 like the other
// channels: opaque black becomes rgba(0,0,0,255).
QString rgba(const QColor& color) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

}  // namespace

FolderSetupPanel::FolderSetupPanel(FolderSetupPresenter& presenter, QWidget* parent)
    : QWidget(parent), presenter_(presenter) {
    setObjectName(QStringLiteral("hushwarden.selector-assistance.panel"));

    auto* header = new QWidget;
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(14);
    auto* headingRow = new QHBoxLayout;
    headingRow->setSpacing(14);
    // The badge, the heading and the Apply button start out empty; refresh() at the end of the
    // constructor fills them.
    badge_ = new EditorSymbol(QString(), EditorTint::accent, 40, true, header);
    headingRow->addWidget(badge_, 0, Qt::AlignTop);
    auto* headingColumn = new QVBoxLayout;
    headingColumn->setSpacing(5);
    heading_ = plainLabel(QString(), header);
    heading_->setObjectName(QStringLiteral("hushwarden.selector-assistance"));
    // A label takes no focus by default; without this policy focusHeading() would have no effect.
    heading_->setFocusPolicy(Qt::StrongFocus);
    heading_->setFont(kit::kitFont(kit::TextStyle::title3, QFont::DemiBold));
    summary_ = new EditorCaption(CaptionTone::secondary, header);
    summary_->setFont(kit::kitFont(kit::TextStyle::body, QFont::Normal));
    headingColumn->addWidget(heading_);
    headingColumn->addWidget(summary_);
    headingRow->addLayout(headingColumn, 1);
    headerLayout->addLayout(headingRow);

    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(10);
    chip_ = plainLabel(q(presenter_.variableName()), header);
    chip_->setObjectName(QStringLiteral("hushwarden.selector-assistance.variable-name"));
    chip_->setFont(monospaced(12, QFont::DemiBold));
    chip_->setMaximumWidth(260);
    chip_->setToolTip(q(presenter_.variableName()));
    chip_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The font must be set before this, since the metrics come from it. Text of up to 240 pixels
    // plus the 8 pixels of padding on each side from restyle() makes 256, which fits the maximum
    // width of 260. The tooltip keeps the full name.
    chip_->setText(chip_->fontMetrics().elidedText(q(presenter_.variableName()), Qt::ElideMiddle, 240));
    chip_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    nameRow->addWidget(chip_, 0, Qt::AlignVCenter);
    nameRow->addWidget(new EditorSymbol(QStringLiteral("lock.fill"), EditorTint::secondary, 13, false, header), 0,
                       Qt::AlignVCenter);
    auto* notice = new EditorCaption(CaptionTone::secondary, header);
    notice->showText(q(SelectorAssistanceText::nameNotice()));
    nameRow->addWidget(notice, 1, Qt::AlignVCenter);
    headerLayout->addLayout(nameRow);

    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(18, 10, 18, 2);
    scroll_ = new QScrollArea(content);
    // The holder follows the width of the viewport. With the horizontal scroll bar off, a row that
    // grew wider could not be reached, so the long labels in the rows are elided and give up their
    // own width.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The plate is as tall as its rows; the holder around it leaves room for its shadow.
    auto* holder = new QWidget(scroll_);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(2, 2, 2, 8);
    auto* plate = new kit::GlassListSurface(holder);
    holderLayout->addWidget(plate);
    holderLayout->addStretch(1);
    rows_ = new QWidget(plate);
    rows_->setAccessibleName(tr("Folders"));
    auto* plateLayout = new QVBoxLayout(plate);
    plateLayout->setContentsMargins(0, 0, 0, 0);
    plateLayout->addWidget(rows_);
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    scroll_->setWidget(holder);
    // The scaffold's panel shows through around the plate.
    scroll_->viewport()->setAutoFillBackground(false);
    holder->setAutoFillBackground(false);
    contentLayout->addWidget(scroll_, 1);

    auto* footer = new QWidget;
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    footerLayout->setSpacing(10);
    checkAgain_ = kit::makeButton(tr("Check Again"), kit::ButtonRole::secondary, false, footer,
                                   QStringLiteral("hushwarden.selector-assistance.check-again"));
    done_ = kit::makeButton(tr("Done"), kit::ButtonRole::primary, false, footer,
                             QStringLiteral("hushwarden.selector-assistance.done"));
    notNow_ = kit::makeButton(tr("Not Now"), kit::ButtonRole::secondary, false, footer,
                               QStringLiteral("hushwarden.selector-assistance.not-now"));
    notNow_->setAccessibleDescription(q(SelectorAssistanceText::notNowHint()));
    notNow_->setToolTip(q(SelectorAssistanceText::notNowHint()));
    apply_ = kit::makeButton(QString(), kit::ButtonRole::primary, false, footer, QStringLiteral("hushwarden.selector-assistance.apply"));
    footerLayout->addWidget(checkAgain_);
    footerLayout->addStretch(1);
    footerLayout->addWidget(done_);
    footerLayout->addWidget(notNow_);
    footerLayout->addWidget(apply_);

    auto* scaffold = new kit::ModalScaffold(header, content, footer, this);
    // The header wraps its sentences at the band's width, and Check Again keeps the leading
    // side: both take their band's whole width.
    if (auto* band = qobject_cast<QBoxLayout*>(scaffold->headerBand()->layout())) {
        band->setStretchFactor(header, 1);
        // An item with no stretch gets no spare width while its neighbour has some, so the band's
        // other item is set to 0 here and, at index 0, in the footer below.
        band->setStretch(1, 0);
    }
    if (auto* band = qobject_cast<QBoxLayout*>(scaffold->footerBand()->layout())) {
        band->setStretch(0, 0);
        band->setStretchFactor(footer, 1);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold);

    connect(checkAgain_, &QAbstractButton::clicked, &presenter_, &FolderSetupPresenter::recheckSelectorFolders);
    connect(apply_, &QAbstractButton::clicked, &presenter_, &FolderSetupPresenter::applySelectorChanges);
    connect(done_, &QAbstractButton::clicked, this, &FolderSetupPanel::dismissRequested);
    connect(notNow_, &QAbstractButton::clicked, this, [this] {
        // The button's enabled flag dates from the last refresh, so the presenter is asked again
        // at the moment of the click.
        if (presenter_.canDismiss()) emit dismissRequested();
    });
    connect(&presenter_, &FolderSetupPresenter::stateChanged, this, &FolderSetupPanel::refresh);
    connect(&presenter_, &FolderSetupPresenter::focusHeadingRequested, this, &FolderSetupPanel::focusHeading);
    // No signal announces the state the presenter already has, so the first fill is done by hand.
    // restyle() also records the environment that changeEvent compares against.
    restyle();
    refresh();
}

// The height depends on the current folders, so the hint changes with them; refresh() fixes the
// panel to it after each state change.
QSize FolderSetupPanel::sizeHint() const {
    return {SelectorAssistanceText::panelWidth, SelectorAssistanceText::panelHeight(presenter_.items())};
}

// Setting focus on a widget that already has it raises no event, so the heading gives it up first
// and takes it back on the next pass of the event loop. That way a repeated request is a fresh
// focus change for assistive tools. The heading is the timer's context, so the call is dropped if
// the heading is deleted first.
void FolderSetupPanel::focusHeading() {
    heading_->clearFocus();
    QTimer::singleShot(0, heading_, [heading = heading_] { heading->setFocus(Qt::OtherFocusReason); });
}

// Goes by the same showsDone() flag that makes Done visible. The button returned can be disabled,
// as Apply is while applyEnabled() is false.
QAbstractButton* FolderSetupPanel::defaultButton() const {
    if (presenter_.showsDone()) return done_;
    return apply_;
}

void FolderSetupPanel::activateCancel() {
    // Once the setup has run, Done is the only way out, and Escape takes it.
    if (notNow_->isVisible() && notNow_->isEnabled()) {
        // Going through click() runs the same handler as the mouse, with its canDismiss() check.
        // If neither button is both visible and enabled, Escape does nothing.
        notNow_->click();
    } else if (done_->isVisible() && done_->isEnabled()) {
        done_->click();
    }
}

// The chip and the status capsules carry colours of the scheme in their style sheets; the
// rest of the panel reads the kit environment when it draws.
void FolderSetupPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    // Palette events also arrive when the scheme has stayed the same; rebuilding all rows for
    // those would be wasted work.
    if (env == shownEnvironment_) return;
    restyle();
    rebuildRows();
}

void FolderSetupPanel::restyle() {
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    // Recorded before the style sheet is set, so a palette event that arrives meanwhile finds the
    // environment unchanged and returns.
    shownEnvironment_ = env;
    chip_->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 6px; padding: 3px 8px; }")
                             .arg(rgba(kit::at(kit::SystemColors::primaryText(env), env.dark() ? 0.14 : 0.08)),
                                  rgba(kit::SystemColors::primaryText(env))));
}

// Safe to call repeatedly, because it reads everything from the presenter and adds nothing to what
// is already shown.
void FolderSetupPanel::refresh() {
    const std::vector<SelectorAssistanceItem>& items = presenter_.items();
    badge_->setSymbol(QString::fromUtf8(SelectorAssistanceText::headingSymbol(items)),
                      editorTint(SelectorAssistanceText::headingTint(items)));
    heading_->setText(q(SelectorAssistanceText::title(items)));
    heading_->setAccessibleName(heading_->text());
    // The folders' list takes focus to scroll by keyboard: it is announced under the panel's title.
    scroll_->setAccessibleName(heading_->text());
    summary_->showText(q(SelectorAssistanceText::summary(items)));

    checkAgain_->setVisible(presenter_.showsCheckAgain());
    checkAgain_->setEnabled(presenter_.checkAgainEnabled());
    checkAgain_->setText(q(presenter_.checkAgainTitle()));
    checkAgain_->setBusy(presenter_.isChecking());
    done_->setVisible(presenter_.showsDone());
    notNow_->setVisible(presenter_.showsNotNow());
    notNow_->setEnabled(presenter_.notNowEnabled());
    // Apply has no visibility flag of its own: it comes and goes with Not Now.
    apply_->setVisible(presenter_.showsNotNow());
    apply_->setEnabled(presenter_.applyEnabled());
    apply_->setText(q(presenter_.applyTitle()));
    apply_->setBusy(presenter_.isApplying());
    apply_->setAccessibleName(apply_->text());
    rebuildRows();
    // Comes last and pins the panel to the height for the current folders, so a list that changed
    // also resizes the panel.
    setFixedSize(sizeHint());
}

// Empties the layout and builds one row for each folder, with a divider between neighbours.
// Nothing is reused, so a row's widgets can take their colours and texts once, when they are made.
void FolderSetupPanel::rebuildRows() {
    // takeAt hands over the layout item, which has to be deleted here, but deleting an item does
    // not delete its widget. Three kinds come out: a row is a widget, a divider is a nested
    // layout, and the closing stretch is neither and only needs the delete.
    while (QLayoutItem* old = rowsLayout_->takeAt(0)) {
        // A row may hold the button whose click led here: take it out of the panel now
        // and delete it once that click has returned.
        const auto retire = [](QWidget* widget) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        };
        if (QWidget* widget = old->widget()) retire(widget);
        // The divider line is a child of rows_ and not of the layout that places it, so deleting
        // the layout alone would leave the line on the plate.
        if (QLayout* inner = old->layout()) {
            while (QLayoutItem* part = inner->takeAt(0)) {
                if (QWidget* widget = part->widget()) retire(widget);
                delete part;
            }
        }
        delete old;
    }
    const std::vector<SelectorAssistanceItem>& items = presenter_.items();
    const std::string& home = presenter_.homeDirectory();
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    for (std::size_t index = 0; index < items.size(); ++index) {
        const SelectorAssistanceItem& item = items[index];
        // Counted from zero and used in the object names, so the first folder ends in folder.0 and
        // its command and copy button in command.0 and copy-command.0.
        const QString position = QString::number(index);
        auto* row = new QWidget(rows_);
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(18, 14, 18, 14);
        column->setSpacing(9);

        auto* main = new QWidget(row);
        main->setObjectName(QStringLiteral("hushwarden.selector-assistance.folder.") + position);
        auto* mainLayout = new QHBoxLayout(main);
        mainLayout->setContentsMargins(0, 0, 0, 0);
        mainLayout->setSpacing(12);
        mainLayout->addWidget(new EditorSymbol(QString::fromUtf8(item.symbol()), editorTint(item.tint()), 30, true, main), 0,
                              Qt::AlignTop);
        auto* text = new QVBoxLayout;
        text->setSpacing(4);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        const QString path = q(UserPathPresentation::abbreviatedPath(item.directory.canonicalPath, home));
        auto* pathLabel = plainLabel(path, main);
        pathLabel->setFont(monospaced(13));
        pathLabel->setText(pathLabel->fontMetrics().elidedText(path, Qt::ElideMiddle, 400));
        // With the Ignored policy the label's text does not set a minimum width for the row; the
        // stretch of 1 gives it the space the capsule leaves. The text itself is cut in the middle
        // at 400 pixels, and the tooltip holds the whole path.
        pathLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        pathLabel->setToolTip(path);
        pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->addWidget(pathLabel, 1);
        auto* capsule = plainLabel(q(item.statusLabel()), main);
        capsule->setFont(kit::kitFont(kit::TextStyle::callout, QFont::DemiBold));
        // The same tint serves twice: faint behind the text, and in its text variant for the
        // letters. The colours are written into the style sheet as numbers, so a new scheme
        // reaches the capsule only through a rebuild.
        capsule->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 9px; padding: 2px 9px; }")
                                   .arg(rgba(kit::at(editorTintColor(editorTint(item.tint()), env), env.dark() ? 0.22 : 0.14)),
                                        rgba(editorTintColor(editorTint(item.tint()), env, true))));
        line->addWidget(capsule, 0, Qt::AlignTop);
        text->addLayout(line);
        auto* detail = new EditorCaption(CaptionTone::secondary, main);
        detail->showText(q(item.detail()));
        text->addWidget(detail);
        mainLayout->addLayout(text, 1);
        main->setAccessibleName(tr("Folder %1").arg(path));
        main->setAccessibleDescription(q(item.detail()));
        column->addWidget(main);

        // Only a folder with a repair command gets this second line.
        if (const std::optional<std::string> command = item.repairCommand()) {
            auto* commandRow = new QHBoxLayout;
            // The indent is the badge's 30 plus the spacing of 12, which puts the command directly
            // under the path.
            commandRow->setContentsMargins(42, 0, 0, 0);
            commandRow->setSpacing(8);
            auto* commandLabel = plainLabel(q(*command), row);
            commandLabel->setObjectName(QStringLiteral("hushwarden.selector-assistance.command.") + position);
            commandLabel->setFont(monospaced(11));
            // Starts from the label's own palette so that only the text colour changes and the
            // other roles stay.
            QPalette commandPalette = commandLabel->palette();
            commandPalette.setColor(QPalette::WindowText, kit::SystemColors::secondaryText(env));
            commandLabel->setPalette(commandPalette);
            commandLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
            commandLabel->setToolTip(q(*command));
            commandLabel->setAccessibleName(q(*command));
            commandLabel->setText(commandLabel->fontMetrics().elidedText(q(*command), Qt::ElideMiddle, 420));
            commandLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            commandRow->addWidget(commandLabel, 1);
            const QString title = q(presenter_.copyButtonTitle(item));
            auto* copy = kit::makeButton(title, kit::ButtonRole::secondary, true, row,
                                          QStringLiteral("hushwarden.selector-assistance.copy-command.") + position);
            // The command and the folder's id are captured as copies. The presenter may answer
            // commandCopied with a state change, which rebuilds the rows and retires this very
            // button, so the handler must not depend on the row or on item. The full command is
            // copied, not the elided label text.
            connect(copy, &QAbstractButton::clicked, this, [this, commandText = q(*command), id = item.directory.canonicalPath] {
                QGuiApplication::clipboard()->setText(commandText);
                presenter_.commandCopied(id);
            });
            commandRow->addWidget(copy);
            column->addLayout(commandRow);
        }
        rowsLayout_->addWidget(row);
        // Dividers go only between rows: three folders get two, and one folder gets none.
        if (index + 1 < items.size()) {
            // A hairline inset past the badge.
            auto* divider = new QWidget(rows_);
            divider->setFixedHeight(1);
            // A plain widget paints nothing by itself; filling its background with the Window
            // colour is what makes the line visible.
            divider->setAutoFillBackground(true);
            QPalette dividerPalette = divider->palette();
            dividerPalette.setColor(QPalette::Window, kit::at(kit::SystemColors::primaryText(env), env.dark() ? 0.16 : 0.12));
            divider->setPalette(dividerPalette);
            auto* dividerRow = new QHBoxLayout;
            // The row's margin of 18 and the badge's 30 end at 48, so the line starts 4 pixels
            // after the badge.
            dividerRow->setContentsMargins(52, 0, 0, 0);
            dividerRow->addWidget(divider);
            rowsLayout_->addLayout(dividerRow);
        }
    }
    // Takes up spare height so the rows stay together at the top. It is an item of the layout like
    // the others, and the next rebuild removes it too.
    rowsLayout_->addStretch(1);
}

}  // namespace hushwarden
