/*
 * Builds the page where terminal apps are approved, switched and removed, along with its row
 * drawing and review sheet. Input on a row goes from the delegate to the list's callbacks, then by
 * terminal id to the tab, which passes it to the presenter and model. Model signals come back as a
 * scheduled rebuild that turns the current state into flags and applies them to the widgets.
 * Pending reviews, removals and errors live in the presenter or model, and a rebuild ends by
 * opening the window for whichever is pending. Closing one of those windows must therefore clear
 * its state before the next rebuild.
 */
#include "app/pages/TerminalViews.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/components/AlertKeys.h"
#include "app/components/ActionButton.h"
#include "app/components/StyledToggle.h"
#include "app/components/Surfaces.h"
#include "app/pages/PageWidgets.h"
#include "app/pages/TerminalListModel.h"
#include "app/terminals/TerminalDiscovery.h"

namespace hushwarden {

namespace {

// The texts of this page, looked up under the "TerminalsTab" translation context.
struct TerminalsViewText {
    Q_DECLARE_TR_FUNCTIONS(TerminalsTab)
};

QFrame* divider() { return pageDivider(); }

constexpr int partSpacing = 12;

// Declared ahead because the delegate's inline methods use it, while its body follows the
// delegate.
QRect terminalRowSwitchRect(const QRect& row, const TerminalRowLayout& layout);

// The comparison adds one pixel to the bottom inset when the row has a divider, and a negative
// indent means it has none. With marginY 8 the bottom inset is 9 with a divider and 8 without.
// sizeHint adds the same pixel, so the two must change together or the lines stop fitting the row.
QRect rowContent(const QRect& row, const TerminalRowLayout& layout) {
    return row.adjusted(layout.marginX, layout.marginY, -layout.marginX, -layout.marginY - (layout.dividerIndent >= 0));
}

}  // namespace

// Draws a terminal row: the selection surface, the symbol tile, the name, the identifier
// and authority, the location, the switch and the divider below. One delegate for every
// row, no widgets per row; the switch is drawn by the kit as its widget draws itself.
class TerminalRowDelegate final : public QStyledItemDelegate {
public:
    TerminalRowDelegate(const TerminalRowLayout& layout, QObject* parent) : QStyledItemDelegate(parent), layout_(layout) {}

    // TerminalList's constructor fills both callbacks. Either may be empty, so they are tested
    // before being called.
    std::function<void(const QModelIndex&)> onRowClicked;
    std::function<void(const QModelIndex&, bool on)> onSwitchFlipped;

    // The width stays 0 because a vertical list view stretches its rows across the viewport. The
    // height depends on the layout and font but not on the index, which is what lets the list
    // declare uniform item sizes.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        if (layout_.height > 0) return {0, layout_.height};
        // As tall as the three lines, like the row's layout once was, and the divider below.
        return {0, 2 * layout_.marginY + linesHeight(option.font) + (layout_.dividerIndent >= 0)};
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const kit::KitEnvironment env = kit::kitEnvironment(option.widget);
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        // A chosen row takes the toolkit's own selection look, the highlight of the palette
        // in either scheme, as every list of the desktop shows its chosen item: the row is what
        // the "−" button removes, and a person must see which one that is before pressing it.
        const bool chosen = layout_.selectable && index.data(TerminalSelectedRole).toBool();
        if (chosen) {
            // The option is const and never carries the selected state in a list without
            // selection, so a copy gets the flag before the style draws it.
            QStyleOptionViewItem selected = option;
            selected.state |= QStyle::State_Selected;
            // The focus ring of a selectable row uses the same inset, so the two should change
            // together. A row 300 wide and 60 high gives a surface of 294 by 54, placed 3 from the
            // left and 2 from the top.
            selected.rect = option.rect.adjusted(3, 2, -3, -4);
            const QStyle* style = option.widget != nullptr ? option.widget->style() : QApplication::style();
            style->drawPrimitive(QStyle::PE_PanelItemViewItem, &selected, p, option.widget);
        }
        // The highlight's text colour must come from the same active or inactive group as the
        // window, or it may not suit the highlight behind it.
        const QPalette::ColorGroup group = (option.state & QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
        const QColor chosenText = option.palette.color(group, QPalette::HighlightedText);
        QColor chosenSecondary = chosenText;
        chosenSecondary.setAlphaF(0.8);
        const QRect content = rowContent(option.rect, layout_);
        const QRect switchBox = terminalRowSwitchRect(option.rect, layout_);
        const int side = layout_.symbolSide;
        // QRect's centre is a whole pixel, and the added 0.5 aims the tile at the middle of that
        // pixel. A centre of 20 with a side of 32 puts the tile's top at 4.5.
        paintTiledSymbol(*p, "terminal", QRectF(content.left(), content.center().y() - side / 2.0 + 0.5, side, side),
                         TextTone::readableAccent, env);

        // The three lines, two points apart, centred beside the symbol.
        const int left = content.left() + side + partSpacing;
        // The text ends 30 pixels short of the switch: the usual 12 and a further 18. With text
        // starting at 54 and the switch at 300, the width is 216.
        const int width = switchBox.left() - partSpacing - 18 - left;
        QFont nameFont = option.font;
        nameFont.setWeight(QFont::Medium);
        const QFontMetrics nameMetrics(nameFont);
        const QFontMetrics metrics(option.font);
        // linesHeight must add up to exactly what the three lines below consume, or the block sits
        // off centre.
        int top = content.center().y() + 1 - linesHeight(option.font) / 2;
        p->setFont(nameFont);
        p->setPen(chosen ? chosenText : textColor(TextTone::primary, env));
        p->drawText(QRect(left, top, width, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
        top += nameMetrics.height() + lineSpacing;
        const QRect line(left, top, width, metrics.height());
        p->setFont(option.font);
        p->setPen(chosen ? chosenSecondary : textColor(TextTone::secondary, env));
        // The authority is what tells two look-alike names apart: never squeezed.
        const QString authority = index.data(TerminalAuthorityRole).toString();
        const QString bullet = QStringLiteral("•");
        const int bulletWidth = metrics.horizontalAdvance(bullet);
        // The 10 stands for the two gaps of 5 around the bullet. With a width of 216, an authority
        // of 80 and a bullet of 6, the identifier gets 120. When the authority alone is too wide,
        // the difference turns negative and is held at 0.
        const int identifierWidth = std::max(0, width - metrics.horizontalAdvance(authority) - bulletWidth - 10);
        const QString identifier =
            metrics.elidedText(index.data(TerminalIdentifierRole).toString(), Qt::ElideMiddle, identifierWidth);
        // The shortened text is measured, not the space it was allowed, so the bullet follows a
        // short identifier directly and does not sit at a fixed column.
        const int identifierShown = metrics.horizontalAdvance(identifier);
        p->drawText(line, Qt::AlignLeft | Qt::AlignVCenter, identifier);
        p->drawText(line.adjusted(identifierShown + 5, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, bullet);
        p->drawText(line.adjusted(identifierShown + 10 + bulletWidth, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                    authority);
        // Cutting in the middle keeps both the start of the path and the file name readable.
        p->drawText(line.translated(0, metrics.height() + lineSpacing), Qt::AlignLeft | Qt::AlignVCenter,
                    metrics.elidedText(index.data(TerminalLocationRole).toString(), Qt::ElideMiddle, width));
        // The last row draws no divider, though its height still includes the pixel, which keeps
        // the rows uniform.
        if (layout_.dividerIndent >= 0 && index.row() + 1 < index.model()->rowCount()) {
            p->fillRect(QRect(option.rect.left() + layout_.dividerIndent, option.rect.bottom(),
                              option.rect.width() - layout_.dividerIndent, 1),
                        kit::modalScaffoldLook(env).divider);
        }
        // Restoring before the switch is drawn keeps the text's pen, font and antialiasing setting
        // from leaking into the kit's painting.
        p->restore();

        const bool on = index.data(TerminalApprovedRole).toBool();
        kit::paintStyledToggle(*p, switchBox,
                               kit::styledToggleLook(env, on, index.data(TerminalSwitchEnabledRole).toBool()),
                               on ? 1 : 0);

        // The item state alone is not enough: the list itself must hold the focus too, so a
        // current row in an unfocused list shows no ring.
        if ((option.state & QStyle::State_HasFocus) && option.widget && option.widget->hasFocus()) {
            // Only the base part of the option is assigned, which takes over state and palette
            // while leaving this a focus rectangle option. The rectangle is set after that copy,
            // since the copy would overwrite it.
            QStyleOptionFocusRect focus;
            // The row's state says whether focus came by the keyboard; the style rings only then.
            // A row that cannot be chosen is its switch alone, and the ring says so.
            focus.QStyleOption::operator=(option);
            focus.rect = layout_.selectable ? option.rect.adjusted(3, 2, -3, -4) : switchBox.adjusted(-3, -3, 3, 3);
            option.widget->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, p, option.widget);
        }
    }

    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        // The row acts on release, and only for the left button with the pointer still inside it.
        // Returning false leaves other events to the view's own handling.
        if (event->type() != QEvent::MouseButtonRelease) return false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !option.rect.contains(mouse->position().toPoint())) return false;
        // The switch takes the clicks around it too, as its widget did within the row's margin.
        const QRect switchArea =
            terminalRowSwitchRect(option.rect, layout_).adjusted(-6, -layout_.marginY, layout_.marginX, layout_.marginY);
        // The switch area is tested first, so a click there never chooses the row as well. Its
        // right side reaches the row's edge, because the switch ends where the content ends and
        // marginX is added back. A click on a disabled switch does nothing, yet still counts as
        // handled.
        if (switchArea.contains(mouse->position().toPoint())) {
            flip(index);
        } else if (layout_.selectable && onRowClicked) {
            onRowClicked(index);
        }
        return true;
    }

    // The keyboard's two actions on a row: its switch, and choosing it (where rows are chosen).
    void flipByKeyboard(const QModelIndex& index) const { flip(index); }
    void chooseByKeyboard(const QModelIndex& index) const {
        if (layout_.selectable && onRowClicked) onRowClicked(index);
    }

private:
    static constexpr int lineSpacing = 2;

    // Used for both the row height and the centring in paint. The name is measured in its medium
    // weight, which may differ in height from the plain font. A name of 17 and plain lines of 16
    // give 17 + 32 + 4 = 53; with marginY 8 and a divider the row is then 16 + 53 + 1 = 70 high.
    static int linesHeight(const QFont& font) {
        QFont nameFont = font;
        nameFont.setWeight(QFont::Medium);
        return QFontMetrics(nameFont).height() + 2 * QFontMetrics(font).height() + 2 * lineSpacing;
    }

    // Mouse and keyboard both pass here, so a disabled switch refuses either one. Nothing is
    // changed in the row itself: the opposite of the shown state is only asked for, and the switch
    // moves once the rows follow the model again.
    void flip(const QModelIndex& index) const {
        if (index.data(TerminalSwitchEnabledRole).toBool() && onSwitchFlipped) {
            onSwitchFlipped(index, !index.data(TerminalApprovedRole).toBool());
        }
    }

    TerminalRowLayout layout_;
};

namespace {

// Where a row draws its approval switch, within the row's rectangle.
QRect terminalRowSwitchRect(const QRect& row, const TerminalRowLayout& layout) {
    // Painting, click testing and TerminalList::switchRect share this one calculation, so the
    // visible switch and the place that answers to it cannot drift apart.
    const QRect content = rowContent(row, layout);
    const QSize side(static_cast<int>(kit::StyledToggle::kSwitchWidth), static_cast<int>(kit::StyledToggle::kSwitchHeight));
    // QRect::right() is the last pixel inside the rectangle, hence the added 1. Content from 10 to
    // 289 and a switch 40 wide give a left edge of 250 and a last pixel of 289, flush with the
    // content.
    return QRect(QPoint(content.right() + 1 - side.width(), content.center().y() + 1 - side.height() / 2), side);
}

}  // namespace

// The result is in viewport coordinates, as visualRect gives them. It matches what is drawn
// because the delegate was built with the same layout.
QRect TerminalList::switchRect(const QModelIndex& row) const { return terminalRowSwitchRect(visualRect(row), layout_); }

TerminalList::TerminalList(const TerminalRowLayout& layout, QWidget* parent)
    : QListView(parent),
      layout_(layout),
      rows_(new TerminalListModel(this)),
      delegate_(new TerminalRowDelegate(layout, this)) {
    setModel(rows_);
    setItemDelegate(delegate_);
    blendScrolling(this);
    // The chosen terminal is kept by the page's presenter and reaches the rows as a role. A
    // selection of the view's own would be a second, competing record.
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setUniformItemSizes(true);
    viewport()->setCursor(Qt::PointingHandCursor);
    // The index is turned into a terminal at the moment of the click, and an index without one is
    // ignored.
    delegate_->onRowClicked = [this](const QModelIndex& index) {
        if (const ApprovedTerminal* terminal = rows_->terminalAt(index); terminal && onChosen) onChosen(*terminal);
    };
    delegate_->onSwitchFlipped = [this](const QModelIndex& index, bool on) {
        if (const ApprovedTerminal* terminal = rows_->terminalAt(index); terminal && onFlipped) onFlipped(*terminal, on);
    };
}

// The arrows move between rows. Space turns the current row's terminal on or off, as its
// switch does: a row is about its approval, and a person at the keyboard expects the key that
// works a switch to work it. Ctrl+Space, the key item views choose with, chooses the row.
void TerminalList::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && currentIndex().isValid()) {
        // The keypad flag is dropped so that it does not stop a plain Space from matching. Other
        // combinations, such as Shift+Space, fall through to the list view.
        const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
        if (modifiers == Qt::NoModifier) {
            delegate_->flipByKeyboard(currentIndex());
            return;
        }
        // The key is consumed even when rows cannot be chosen, so the view's own handling of
        // Ctrl+Space never runs on a current row.
        if (modifiers == Qt::ControlModifier) {
            delegate_->chooseByKeyboard(currentIndex());
            return;
        }
    }
    QListView::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------

TerminalApprovalConfirmationView::TerminalApprovalConfirmationView(const ApprovedTerminal& terminal,
                                                                   const PageContext& context,
                                                                   std::function<void()> onCancel,
                                                                   std::function<void()> onApprove, QWidget* parent)
    : QWidget(parent) {
    // The facts are worked out once, when the view is built. It does not follow later changes to
    // the terminal.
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
    // It takes focus to scroll the facts by keyboard: a screen reader names it by the title.
    scroll->setAccessibleName(TerminalReviewTexts::title());
    setIdentifier(*scroll, "hushwarden.terminal-approval.facts");
    scroll->setWidgetResizable(true);
    blendScrolling(scroll);
    // Widgets are added here in the order they should be visited: the scroll area, the four
    // values, Cancel, then Approve. A new control must be pushed at its proper place before
    // setReadingOrder is called at the end.
    std::vector<QWidget*> readingOrder{scroll};
    auto* rows = new QWidget;
    auto* rowsColumn = new QVBoxLayout(rows);
    rowsColumn->setContentsMargins(24, 24, 24, 24);
    rowsColumn->setSpacing(18);
    // An entry holds the caption, then the value with its identifier. The array's order is also
    // the order on screen and in the reading order.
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
        readingOrder.push_back(text);
        rowColumn->addWidget(caption);
        rowColumn->addWidget(text);
        rowsColumn->addWidget(row);
    }
    // The stretch takes up spare height, so the facts stay together at the top of a tall sheet.
    rowsColumn->addStretch();
    scroll->setWidget(rows);

    auto* footerRow = new QWidget;
    auto* footer = new QHBoxLayout(footerRow);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(10);
    auto* cancel = kit::makeButton(TerminalsViewText::tr("Cancel"), kit::ButtonRole::secondary);
    setIdentifier(*cancel, "hushwarden.terminal-approval.cancel");
    auto* approve = kit::makeButton(TerminalsViewText::tr("Approve Terminal"), kit::ButtonRole::primary);
    setIdentifier(*approve, "hushwarden.terminal-approval.approve");
    approve_ = approve;
    readingOrder.push_back(cancel);
    readingOrder.push_back(approve);
    footer->addWidget(cancel);
    footer->addWidget(approve);
    auto* scaffold = new kit::ModalScaffold(header, scroll, footerRow);
    // The header takes the band's whole width, not half of it beside the band's spacer.
    if (auto* band = qobject_cast<QBoxLayout*>(scaffold->headerBand()->layout())) {
        // A spacer item has no widget, so it compares unequal to the header and gets stretch 0.
        for (int i = 0; i < band->count(); ++i) band->setStretch(i, band->itemAt(i)->widget() == header ? 1 : 0);
    }
    column->addWidget(scaffold);

    // Both callbacks are called without a test, so callers must supply them: calling an empty
    // std::function throws.
    connect(cancel, &QAbstractButton::clicked, this, [onCancel] { onCancel(); });
    connect(approve, &QAbstractButton::clicked, this, [onApprove] { onApprove(); });
    setReadingOrder(readingOrder);
}

PageSheet* openTerminalApprovalSheet(QWidget& anchor, const ApprovedTerminal& terminal, const PageContext& context,
                                     std::function<void()> onCancel, std::function<void()> onApprove) {
    // The cancel callback is copied here because it is needed again below, where dismissing the
    // sheet runs it just as the Cancel button does. The approve callback has one use and can be
    // moved.
    auto* review = new TerminalApprovalConfirmationView(terminal, context, onCancel, std::move(onApprove));
    // The sheet never exceeds its window in either direction. A preferred 600 by 500 in a window
    // of 560 by 700 becomes 560 by 500.
    auto* sheet = new PageSheet(review, TerminalApprovalConfirmationView::size().boundedTo(anchor.window()->size()),
                                anchor.window());
    sheet->setDefaultButton(review->approveButton());
    QObject::connect(sheet, &kit::WindowSheet::dismissRequested, review, [onCancel = std::move(onCancel)] { onCancel(); });
    return sheet;
}

// ---------------------------------------------------------------------------------

const std::vector<TerminalPageModel::ChangeSignal>& TerminalPageModel::changeSignals() {
    // The page connects its scheduled rebuild to these signals. A model property that the page
    // starts to read needs its signal here, or the page keeps showing the old value until
    // something else triggers a rebuild.
    static const std::vector<ChangeSignal> all = {
        &TerminalPageModel::approvedTerminalsChanged,
        &TerminalPageModel::approvedTerminalsLoadErrorChanged,
        &TerminalPageModel::openDataFolderChanged,
        &TerminalPageModel::isTeamSignedChanged,
        &TerminalPageModel::isUIOperationInProgressChanged,
        &TerminalPageModel::errorMessageChanged,
        &TerminalPageModel::shouldPresentFirstLaunchOnboardingChanged,
        &TerminalPageModel::isShellIntegrationInstalledChanged,
        &TerminalPageModel::canInstallShellIntegrationChanged,
        &TerminalPageModel::accentHexChanged,
    };
    return all;
}

ProgramFilePicker systemProgramFilePicker() {
    // The picker returns at once and answers later through the callback, with no value when the
    // person cancels. Callers must allow for having been destroyed in the meantime.
    return [](QWidget* parent, std::function<void(std::optional<std::string>)> chosen) {
        auto* dialog = new QFileDialog(parent, QCoreApplication::translate("TerminalsTab", "Choose a terminal program"),
                                       QStringLiteral("/usr/bin"));
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setFileMode(QFileDialog::ExistingFile);
        // AllDirs keeps folders listed whatever the other filters say, so a person can still walk
        // to a program in another directory.
        dialog->setFilter(QDir::Files | QDir::Executable | QDir::AllDirs | QDir::NoDotAndDotDot);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // The result is checked as well as the list, since a rejected dialog can still report a
        // selection. The files are read here because the dialog deletes itself after closing.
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

// The model is held by reference and must outlive the page. The widgets are all created before the
// first rebuild, which writes to them without testing for null.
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

    auto* title = new PlainLabel(TerminalsViewText::tr("Approved Terminals"));
    title->setPointSizeDelta(6, true);
    setIdentifier(*title, "hushwarden.approved-terminals");
    auto* description = new PlainLabel(
        TerminalsViewText::tr("Choose which terminal apps can request protected values through local zsh sessions. SSH and nested shells "
           "are always blocked. Release protection controls when computer authentication is required."));
    description->setSecondary(true);
    previewNote_ = new QWidget;
    auto* previewRow = new QHBoxLayout(previewNote_);
    previewRow->setContentsMargins(0, 0, 0, 0);
    previewRow->setSpacing(6);
    previewRow->addWidget(new SymbolView("info.circle", TextTone::secondary, 14));
    auto* previewText =
        new PlainLabel(TerminalsViewText::tr("Development preview — changes on this page are shown in memory and are not saved."));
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
    list_ = new TerminalList(TerminalRowLayout{});
    list_->setMinimumHeight(270);
    // Room around the rows for the selected row's rounded surface and its shadow.
    list_->setSpacing(4);
    list_->setAccessibleName(TerminalsViewText::tr("Approved terminals"));
    setIdentifier(*list_, "hushwarden.approved-terminals.list");
    // Only the id is passed on, so the page looks the terminal up in the model's current list and
    // does not rely on the row's copy.
    list_->onChosen = [this](const ApprovedTerminal& terminal) { rowChosen(terminal.id); };
    list_->onFlipped = [this](const ApprovedTerminal& terminal, bool on) { switchFlipped(terminal.id, on); };
    auto* empty = makeStatePanel(TerminalsViewText::tr("No terminal apps approved"), "macwindow.badge.plus", StateTone::neutral,
                                 TerminalsViewText::tr("Use + to choose a signed terminal app or executable."), {}, /*inset=*/true);
    // The same minimum as the list's, so switching between the two does not change how small the
    // page can get.
    empty->setMinimumHeight(270);
    // The order of adding fixes the indexes that rebuild uses: 0 for the list, 1 for the empty
    // panel.
    listOrEmpty_->addWidget(list_);
    listOrEmpty_->addWidget(empty);
    listColumn->addWidget(listOrEmpty_, 1);
    listColumn->addWidget(divider());
    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(0, 0, 0, 0);
    toolbar->setSpacing(0);
    auto tool = [&](const char* symbol, const QString& text, const char* identifier) {
        auto* button = kit::makeToolButton(symbol, text);
        button->setFixedSize(36, 30);
        setIdentifier(*button, identifier);
        return button;
    };
    auto* add = tool("plus", TerminalsViewText::tr("Choose another terminal app or executable"), "hushwarden.approved-terminals.add");
    auto* remove = tool("minus", TerminalsViewText::tr("Remove selected app"), "hushwarden.approved-terminals.remove");
    auto* refresh = tool("arrow.clockwise", TerminalsViewText::tr("Refresh terminal apps"), "hushwarden.approved-terminals.refresh");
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
    failureColumn_ = new QVBoxLayout(failureHost);
    failureColumn_->setContentsMargins(0, 24, 0, 24);
    buildLoadFailure(/*offersRetry=*/true);
    // Here too the order matters: rebuild shows index 0 for the list panel and 1 for the load
    // failure.
    body_->addWidget(listPanel);
    body_->addWidget(failureHost);
    page->addWidget(body_, 1);

    auto* bottom = new QHBoxLayout;
    footer_ = new PlainLabel;
    footer_->setSecondary(true);
    footer_->setPointSizeDelta(-1);
    bottom->addWidget(footer_, 1);
    if (!embedded_) {
        auto* done = kit::makeButton(TerminalsViewText::tr("Done"), kit::ButtonRole::secondary);
        setIdentifier(*done, "hushwarden.approved-terminals.done");
        done_ = done;
        // The callback is looked up at the click, so it may be set after construction or not at
        // all.
        connect(done, &QAbstractButton::clicked, this, [this] {
            if (onDone_) onDone_();
        });
        bottom->addWidget(done);
    }
    page->addLayout(bottom);

    connect(add, &QToolButton::clicked, this, [this] { chooseProgram(); });
    // Pressing the button only records the request. The model is not handed over for removal until
    // the confirmation is answered with "Remove Approval".
    connect(remove, &QToolButton::clicked, this, [this] {
        presenter_.removeRequested(model_.approvedTerminals());
        showSheetsAndAlerts();
    });
    connect(refresh, &QToolButton::clicked, this, [this] { model_.reloadApprovedTerminals(); });
    // One redraw after any number of changes; the rows follow the terminals one by one.
    for (const auto signal : TerminalPageModel::changeSignals()) connect(&model_, signal, this, [this] { scheduleRebuild(); });
    // The first fill is done directly, since no signal has announced the state the model already
    // holds.
    rebuild();
}

void TerminalsTab::buildLoadFailure(bool offersRetry) {
    // Nothing is rebuilt when the present card already matches. With no retry button and none
    // offered, both sides are false and the card stays, so repeated rebuilds do not replace it.
    if (failurePanel_ != nullptr && (retry_ != nullptr) == offersRetry) return;
    // The card keeps room for the actions it was made with: one without "Try Again" is a card
    // of its own.
    if (failurePanel_ != nullptr) {
        // deleteLater leaves the old card alive until the event loop runs again, so it is hidden
        // and taken out of the layout first. Otherwise it could show beside its replacement.
        failurePanel_->hide();
        failureColumn_->removeWidget(failurePanel_);
        failurePanel_->deleteLater();
    }
    // The old button goes away with its card, and rebuild takes a null pointer to mean that there
    // is no retry button.
    retry_ = nullptr;
    std::vector<QWidget*> actions;
    if (offersRetry) {
        retry_ = kit::makeButton(TerminalsViewText::tr("Try Again"), kit::ButtonRole::primary);
        setIdentifier(*retry_, "hushwarden.approved-terminals.failure.retry");
        connect(retry_, &QAbstractButton::clicked, this, [this] { model_.reloadApprovedTerminals(); });
        actions.push_back(retry_);
    }
    failurePanel_ = makeStatePanel(TerminalsViewText::tr("Terminal approvals couldn’t be loaded"),
                                   "exclamationmark.shield.fill", StateTone::warning, QString(), actions,
                                   /*inset=*/false, /*selectableDescription=*/true);
    // The label belongs to the new card, so it must be found again after each replacement. rebuild
    // writes to it unchecked, so makeStatePanel has to provide a label of this name even though
    // the description passed here is empty.
    failureDescription_ = failurePanel_->findChild<QLabel*>(QStringLiteral("description"));
    failureColumn_->addWidget(failurePanel_, 0, Qt::AlignCenter);
}

// For changes that arrive from model signals or from inside the list's own event handling, where
// redrawing on the spot would repeat work or disturb the rows being handled.
void TerminalsTab::scheduleRebuild() {
    rebuildSoon_.request();
}

// The queued call is tied to this page, so it is dropped if the page is destroyed before the event
// loop reaches it.
void TerminalsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Once the page is on screen, not from inside its showing.
    QMetaObject::invokeMethod(this, [this] { showSheetsAndAlerts(); }, Qt::QueuedConnection);
}

TerminalsTab::~TerminalsTab() = default;

// Reads the whole state afresh and sets the widgets from it, so it can run any number of times and
// needs no record of what changed.
void TerminalsTab::rebuild() {
    const std::vector<ApprovedTerminal> terminals = model_.approvedTerminals();
    const TerminalsPagePresentation p =
        presentTerminalsPage({terminals, model_.approvedTerminalsLoadError(), model_.isTeamSigned(),
                              model_.isUIOperationInProgress(), model_.openDataFolderSentence()},
                             presenter_.selectedTerminalID());
    previewNote_->setVisible(p.showsDevelopmentPreviewNote);
    body_->setCurrentIndex(p.showsLoadFailure ? 1 : 0);
    // This must come before the description and the retry button are touched, because it may
    // replace both.
    buildLoadFailure(p.offersLoadRetry);
    failureDescription_->setText(p.loadFailureDescription);
    if (retry_ != nullptr) retry_->setEnabled(!model_.isUIOperationInProgress());
    listOrEmpty_->setCurrentIndex(p.showsEmptyList ? 1 : 0);
    add_->setEnabled(p.addEnabled);
    remove_->setEnabled(p.removeEnabled);
    refresh_->setEnabled(p.refreshEnabled);
    footer_->setText(p.footer);
    rebuildRows();
    showSheetsAndAlerts();
}

// While an operation is in progress the rows are told so by the third argument, and they are
// refreshed again when the operation's signal arrives.
void TerminalsTab::rebuildRows() {
    list_->rows().follow(model_.approvedTerminals(), presenter_.selectedTerminalID(), !model_.isUIOperationInProgress(),
                       context_);
}

// The presenter holds the selection. The rebuild reads it back for both the row's highlight and
// the state of the remove button.
void TerminalsTab::rowChosen(const Uuid& id) {
    presenter_.toggleSelection(id);
    scheduleRebuild();
}

// The terminal is searched for again by id, so a flip for one that has since left the list does
// nothing. The loop ends right after the presenter acts, as the model's list may have changed by
// then.
void TerminalsTab::switchFlipped(const Uuid& id, bool on) {
    for (const ApprovedTerminal& terminal : model_.approvedTerminals()) {
        if (terminal.id != id) continue;
        presenter_.approvalToggled(terminal, on, model_);
        scheduleRebuild();
        return;
    }
}

void TerminalsTab::chooseProgram() {
    // The picker answers later, when the page may be gone. The guarded pointer then reads null and
    // the answer is dropped.
    QPointer<TerminalsTab> self(this);
    picker_(this, [self](std::optional<std::string> path) {
        if (self) self->programChosen(path);
    });
}

void TerminalsTab::programChosen(const std::optional<std::string>& path) {
    if (!path) return;  // cancelled: nothing to say
    try {
        // A chosen program becomes a candidate held by the presenter, and the model is not given
        // an approval here. A discovery error is stored as text and shown by the import alert,
        // while other exceptions pass through.
        presenter_.candidateChosen(model_.terminalCandidate(*path));
    } catch (const TerminalDiscoveryError& error) {
        presenter_.candidateFailed(modelText(error.what()));
    }
    // Rebuilding at once also opens the review sheet or the alert for what was just recorded.
    rebuild();
}

// May be called at any time: a window opens only when its state is pending and none of its kind is
// already up. The four checks are independent, so one pass can open more than one. The handlers
// call rebuild, which leads back here, so they clear the pending state first to keep the same
// window from reopening.
void TerminalsTab::showSheetsAndAlerts() {
    if (presenter_.pendingApproval() && !reviewSheet_) {
        reviewSheet_ = openTerminalApprovalSheet(
            *this, *presenter_.pendingApproval(), context_,
            [this] {
                presenter_.reviewCancelled();
                // The sheet's own button may be running this handler, so the sheet is deleted
                // later and not on the spot.
                if (reviewSheet_) reviewSheet_->deleteLater();
                rebuild();
            },
            [this] {
                if (reviewSheet_) reviewSheet_->deleteLater();
                presenter_.reviewApproved(model_);
                rebuild();
            });
    }
    if (presenter_.pendingRemoval() && !removalDialog_) {
        auto* box = new QMessageBox(QMessageBox::Warning, presenter_.removalTitle(),
                                    TerminalsViewText::tr("New local zsh sessions from this app will no longer be able to request protected "
                                       "values."),
                                    QMessageBox::NoButton, this);
        // The text can include names that come from outside the page. Plain text shows anything
        // resembling markup literally.
        box->setTextFormat(Qt::PlainText);
        box->setWindowModality(Qt::WindowModal);
        box->setInformativeText(presenter_.removalTitle());
        auto* removeButton = box->addButton(TerminalsViewText::tr("Remove Approval"), QMessageBox::DestructiveRole);
        answerKeysWithCancel(*box, box->addButton(TerminalsViewText::tr("Cancel"), QMessageBox::RejectRole));
        box->setAttribute(Qt::WA_DeleteOnClose);
        setIdentifier(*box, "hushwarden.approved-terminals.remove-confirmation");
        connect(box, &QMessageBox::finished, this, [this, box, removeButton] {
            // The buttons are custom ones, so the clicked button is compared and not the dialog's
            // result code. Escape or closing the window lands in the other branch and removes
            // nothing.
            if (box->clickedButton() == removeButton) {
                presenter_.removalConfirmed(model_);
            } else {
                presenter_.removalDismissed();
            }
            rebuild();
        });
        // Stored before the box opens, so that a call arriving in between finds it and does not
        // create a second one.
        removalDialog_ = box;
        box->open();
    }
    if (presenter_.importError() && !importAlert_) {
        auto* box = new QMessageBox(QMessageBox::Warning, TerminalsViewText::tr("App or executable couldn’t be selected"),
                                    presenter_.importErrorText(), QMessageBox::Ok, this);
        box->setTextFormat(Qt::PlainText);
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        setIdentifier(*box, "hushwarden.approved-terminals.import-error");
        // Any way of closing the alert counts as having read it, as there is nothing to choose.
        connect(box, &QMessageBox::finished, this, [this] {
            presenter_.importErrorDismissed();
            rebuild();
        });
        importAlert_ = box;
        box->open();
    }
    if (model_.errorMessage() && !errorAlert_) {
        // The message is copied, so it stays valid whatever the model does next. A message that is
        // present but empty still opens the alert, with "Unknown error" as its text.
        const std::string message = *model_.errorMessage();
        // Closing this alert clears the model's message, and unlike the handlers above it does not
        // rebuild directly: errorMessageChanged is among the signals that schedule one.
        errorAlert_ = openErrorAlert(*this, message.empty() ? TerminalsViewText::tr("Unknown error") : modelText(message),
                                     [this] { model_.clearErrorMessage(); });
    }
}

}  // namespace hushwarden
