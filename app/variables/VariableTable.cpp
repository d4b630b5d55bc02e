/*
 * Draws the variable list as a tree of four columns and moves the keyboard's row through it. The
 * delegate paints cells from the model's roles, and the column titles share its geometry so that
 * both line up. The view holds no selection: the model reports which variable is selected, the
 * view's current index is the keyboard's row, and signals report moves and activations. Once a
 * section's header has scrolled out at the top, a pinned copy is painted over the rows, and hit
 * testing, scrolling and row painting all allow for it. setListModel() has to be called before
 * there are rows to show.
 */
#include "app/variables/VariableTable.h"

#include <algorithm>

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

#include "app/components/KitColor.h"
#include "app/components/KitEnvironment.h"
#include "app/components/KitFocus.h"
#include "app/components/KitSymbols.h"
#include "app/components/Surfaces.h"
#include "app/variables/VariableListModel.h"
#include "app/variables/VariablesKit.h"
#include "app/variables/WardenTabPresenter.h"

namespace hushwarden {

using namespace variabletable;

// The part of a cell that holds content, used for rows and column titles alike. It mirrors the
// widths set in setListModel(): a fixed column begins with kCellSpacing, so its content starts
// after that space. The first column stretches, so its content runs to the section's right edge.
QRect variabletable::cellContent(const QRect& section, int column) {
    switch (column) {
        case VariableListModel::variableColumn:
            return QRect(QPoint(section.left() + kListInset + kRowPaddingH, section.top()), section.bottomRight());
        case VariableListModel::statusColumn:
            return QRect(section.left() + kCellSpacing, section.top(), kStatusWidth, section.height());
        case VariableListModel::availabilityColumn:
            return QRect(section.left() + kCellSpacing, section.top(), kAvailabilityWidth, section.height());
        default:
            return QRect(section.left() + kCellSpacing, section.top(), kDateAddedWidth, section.height());
    }
}

namespace {

// The fonts of a row: the name in the fixed-width body font, everything else in the kit's.
QFont bodyFont() { return kit::kitFont(kit::TextStyle::body, QFont::Normal); }
QFont captionFont() { return kit::kitFont(kit::TextStyle::caption, QFont::Normal); }
QFont headerFont() { return kit::kitFont(kit::TextStyle::caption, QFont::DemiBold); }
constexpr int kLineSpacing = 3;   // between the name cell's lines
constexpr int kSymbolGap = 12;    // between the name cell's symbol and its lines
constexpr int kHeaderSymbolGap = 7;
constexpr double kInactiveOpacity = 0.78;
constexpr double kDividerOpacity = 0.55;

QColor expirationColor(const QVariant& tone, const kit::KitEnvironment& env) {
    switch (static_cast<ExpirationTone>(tone.toInt())) {
        case ExpirationTone::red: return kit::statusText(kit::SystemColors::red(env), env);
        case ExpirationTone::orange: return kit::statusText(kit::SystemColors::orange(env), env);
        case ExpirationTone::secondary: break;
    }
    return kit::SystemColors::secondaryText(env);
}

// The name cell's lines, top to bottom, and the height they take together.
struct NameLines {
    int name = 0;
    int note = 0;        // 0 without a description
    int expiration = 0;  // 0 without an expiration
    // A line that is absent takes neither height nor spacing: 18 for the name and 13 for a
    // description give 18 + 3 + 13 = 34, and an expiration of 13 makes it 50.
    [[nodiscard]] int total() const {
        return name + (note > 0 ? kLineSpacing + note : 0) + (expiration > 0 ? kLineSpacing + expiration : 0);
    }
};

// Both the row's height and its painting take the lines from here, so they agree on which exist. A
// line counts as present when its role gives a valid value, and both callers pass the cell of the
// variable column.
NameLines nameLines(const QModelIndex& cell) {
    NameLines lines;
    lines.name = QFontMetrics(variableskit::variableNameFont()).height();
    const int caption = QFontMetrics(captionFont()).height();
    if (cell.data(VariableNoteRole).isValid()) lines.note = caption;
    if (cell.data(VariableExpirationRole).isValid()) lines.expiration = caption;
    return lines;
}

// Leaves its font and pen on the painter, so callers save and restore around it. Text too wide for
// the box is shortened where elide says, and the single-line flag keeps a line break in it from
// starting a second line.
void drawLine(QPainter& painter, const QRect& box, const QFont& font, const QColor& color, const QString& text,
              Qt::TextElideMode elide) {
    painter.setFont(font);
    painter.setPen(color);
    const QString shown = QFontMetrics(font).elidedText(text, elide, box.width());
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

void paintNameCell(QPainter& painter, const QRect& content, const QModelIndex& cell, const kit::KitEnvironment& env) {
    const bool active = cell.data(VariableActiveRole).toBool();
    const bool valid = cell.data(VariableValidNameRole).toBool();
    const NameLines lines = nameLines(cell);
    painter.save();
    if (!active) painter.setOpacity(kInactiveOpacity);
    const int side = lines.name;
    // An invalid name outweighs being inactive: such a variable keeps its orange warning, merely
    // dimmed.
    const QColor symbolColor = !valid  ? kit::SystemColors::orange(env)
                               : active ? env.readable()
                                        : kit::SystemColors::secondaryText(env);
    const QRectF symbol(content.left(), content.center().y() - side / 2.0 + 0.5, side, side);
    kit::paintSymbol(painter, valid ? "key.fill" : "exclamationmark.triangle.fill", symbol, symbolColor);
    const int left = content.left() + side + kSymbolGap;
    const int width = std::max(0, content.right() - left);
    int top = content.top() + (content.height() - lines.total()) / 2;
    drawLine(painter, QRect(left, top, width, lines.name), variableskit::variableNameFont(),
             kit::SystemColors::primaryText(env), cell.data(Qt::DisplayRole).toString(), Qt::ElideRight);
    // Moves on past the name whether or not a description follows, so an expiration without one
    // closes up under the name.
    top += lines.name + kLineSpacing;
    if (lines.note > 0) {
        drawLine(painter, QRect(left, top, width, lines.note), captionFont(), kit::SystemColors::secondaryText(env),
                 cell.data(VariableNoteRole).toString(), Qt::ElideRight);
        top += lines.note + kLineSpacing;
    }
    if (lines.expiration > 0) {
        const QColor tone = expirationColor(cell.data(VariableExpirationToneRole), env);
        const int clock = lines.expiration - 2;
        kit::paintSymbol(painter, "clock", QRectF(left, top + 1, clock, clock), tone);
        drawLine(painter, QRect(left + clock + 4, top, std::max(0, width - clock - 4), lines.expiration),
                 captionFont(), tone, cell.data(VariableExpirationRole).toString(), Qt::ElideRight);
    }
    painter.restore();
}

}  // namespace

// ---- Rows ----

int VariableRowDelegate::sectionHeaderHeight() {
    // One height for a header row, for its pinned copy and for the scrolling that keeps rows clear
    // of it; they have to stay equal.
    return QFontMetrics(headerFont()).height() + 2 * kHeaderPaddingV;
}

// Paints both the header in its row and the pinned copy, so the two look the same as one gives way
// to the other. The band keeps the list's inset even when the rectangle spans the whole viewport.
void VariableRowDelegate::paintSectionHeader(QPainter& painter, const QRect& row, const QModelIndex& header,
                                             const QWidget* view) {
    const kit::KitEnvironment env = kit::kitEnvironment(view);
    const QRect band(row.left() + kListInset, row.top(), row.width() - 2 * kListInset, row.height());
    painter.save();
    painter.fillRect(band, kit::materialColor(kit::Material::ultraThin, env));
    const QFont font = headerFont();
    const int side = QFontMetrics(font).height() - 2;
    const QRect content = band.adjusted(kHeaderPaddingH, 0, -kHeaderPaddingH, 0);
    const QRectF symbol(content.left(), content.center().y() - side / 2.0 + 0.5, side, side);
    kit::paintSymbol(painter, header.data(VariableGroupSymbolRole).toString(), symbol, env.readable());
    const QRect title(content.left() + side + kHeaderSymbolGap, content.top(),
                      std::max(0, content.width() - side - kHeaderSymbolGap), content.height());
    drawLine(painter, title, font, kit::SystemColors::primaryText(env), header.data(Qt::DisplayRole).toString(),
             Qt::ElideMiddle);
    painter.restore();
}

// The width is 0 because the header decides the columns. The height is worked out from the
// variable column's cell whichever column is asked, so the cells of a row agree: the tallest of
// the name's lines, the status capsule and a line of body text, with padding above and below.
QSize VariableRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    if (index.data(VariableRowIsHeaderRole).toBool()) return QSize(0, sectionHeaderHeight());
    const QModelIndex name = index.siblingAtColumn(VariableListModel::variableColumn);
    // Measured with the text of one state, on the premise that a capsule's height does not depend
    // on its text.
    const int capsule = variableskit::statusCapsuleSize(variableskit::statusCapsuleText(ReleaseState::active)).height();
    const int body = QFontMetrics(bodyFont()).height();
    return QSize(0, 2 * kRowPaddingV + std::max({nameLines(name).total(), capsule, body}));
}

void VariableRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (index.data(VariableRowIsHeaderRole).toBool()) {
        // A header spans the row from its first column; painting it for the others as well would
        // draw it again inside their sections.
        if (index.column() == VariableListModel::variableColumn) paintSectionHeader(*painter, option.rect, index, option.widget);
        return;
    }
    const kit::KitEnvironment env = kit::kitEnvironment(option.widget);
    const QRect content = cellContent(option.rect, index.column()).adjusted(0, kRowPaddingV, 0, -kRowPaddingV);
    switch (index.column()) {
        case VariableListModel::variableColumn: paintNameCell(*painter, content, index, env); return;
        case VariableListModel::statusColumn: {
            const auto state = static_cast<ReleaseState>(index.data(VariableReleaseStateRole).toInt());
            const QString text = variableskit::statusCapsuleText(state);
            const QSize size = variableskit::statusCapsuleSize(text);
            variableskit::paintStatusCapsule(*painter, QPointF(content.left(), content.center().y() - size.height() / 2.0 + 0.5),
                                             state, text, env);
            return;
        }
        case VariableListModel::availabilityColumn:
            painter->save();
            // The middle is cut first, since the start of the path and the mark at the end, such
            // as "Not listed in .env.warden", both matter.
            drawLine(*painter, content, bodyFont(), kit::SystemColors::primaryText(env), index.data().toString(),
                     Qt::ElideMiddle);
            painter->restore();
            return;
        default:
            painter->save();
            drawLine(*painter, content, bodyFont(), kit::SystemColors::primaryText(env), index.data().toString(),
                     Qt::ElideRight);
            painter->restore();
            return;
    }
}

// ---- Column titles ----

VariableColumnHeader::VariableColumnHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(false);
    setHighlightSections(false);
    setFocusPolicy(Qt::NoFocus);
}

QSize VariableColumnHeader::sizeHint() const {
    QSize size = QHeaderView::sizeHint();
    // The last pixel is the divider: paintEvent() draws it and paintSection() keeps the titles off
    // it.
    size.setHeight(QFontMetrics(headerFont()).height() + 2 * kRowPaddingV + 1);
    return size;
}

void VariableColumnHeader::paintEvent(QPaintEvent* event) {
    {
        // This painter has to end before the base class opens its own on the same viewport, hence
        // the inner block. The base then paints the titles over this background.
        QPainter painter(viewport());
        const kit::KitEnvironment env = kit::kitEnvironment(this);
        painter.fillRect(viewport()->rect(), kit::materialColor(kit::Material::ultraThin, env));
        // The divider between the titles and the rows.
        painter.fillRect(QRect(0, viewport()->height() - 1, viewport()->width(), 1),
                         kit::at(kit::SystemColors::primaryText(env), 0.12));
    }
    QHeaderView::paintEvent(event);
}

void VariableColumnHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    const QRect content = cellContent(rect.adjusted(0, 0, 0, -1), logicalIndex);
    painter->save();
    drawLine(*painter, content, headerFont(), kit::SystemColors::secondaryText(env),
             model() ? model()->headerData(logicalIndex, Qt::Horizontal, Qt::DisplayRole).toString() : QString(),
             Qt::ElideRight);
    painter->restore();
}

// ---- The table ----

VariableTable::VariableTable(QWidget* parent) : QTreeView(parent), delegate_(new VariableRowDelegate(this)) {
    setHeader(new VariableColumnHeader(this));
    setItemDelegate(delegate_);
    // Sections are not meant to be folded, so there is nothing to click and no indentation.
    // arrangeSections() opens them, as a tree starts with its parents closed.
    setRootIsDecorated(false);
    setIndentation(0);
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    // Header rows and variable rows differ in height, and so do variables with and without a
    // description or an expiration.
    setUniformRowHeights(false);
    setFrameShape(QFrame::NoFrame);
    setContextMenuPolicy(Qt::CustomContextMenu);
    // The page keeps the selection (a click or Return toggles it); the view keeps only the
    // keyboard's row, its current index.
    setSelectionMode(QAbstractItemView::NoSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setFocusPolicy(Qt::StrongFocus);
    // Scroll bar values are pixels in this mode; scrollTo() and viewportEvent() add pixel
    // distances to them and depend on it.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The plate shows through: the list draws no base of its own.
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    clear.setColor(QPalette::AlternateBase, Qt::transparent);
    setPalette(clear);
    viewport()->setAutoFillBackground(false);
}

void VariableTable::setListModel(VariableListModel* model) {
    model_ = model;
    // Resize modes are set per section below, so the model with its columns has to be in place
    // first.
    setModel(model);
    // A tree would otherwise stretch its last column too; all spare width is meant for the
    // variable column.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(VariableListModel::variableColumn, QHeaderView::Stretch);
    header()->setSectionResizeMode(VariableListModel::statusColumn, QHeaderView::Fixed);
    header()->setSectionResizeMode(VariableListModel::availabilityColumn, QHeaderView::Fixed);
    header()->setSectionResizeMode(VariableListModel::dateAddedColumn, QHeaderView::Fixed);
    // Each fixed column holds the space before it; the last also the row's padding and the
    // list's inset after it.
    setColumnWidth(VariableListModel::statusColumn, kCellSpacing + kStatusWidth);
    setColumnWidth(VariableListModel::availabilityColumn, kCellSpacing + kAvailabilityWidth);
    setColumnWidth(VariableListModel::dateAddedColumn, kCellSpacing + kDateAddedWidth + kRowPaddingH + kListInset);
    // Connected after the view's own handlers, so the view knows the rows when these run.
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& parent, int first, int last) {
        if (!parent.isValid()) arrangeSections(first, last);
    });
    // A reset makes the view forget spans and open sections, so all are arranged again. With no
    // rows the range is 0 to -1 and nothing is done.
    connect(model, &QAbstractItemModel::modelReset, this, [this] { arrangeSections(0, model_->rowCount() - 1); });
    connect(model, &QAbstractItemModel::layoutChanged, this, [this] { arrangeSections(0, model_->rowCount() - 1); });
    arrangeSections(0, model_->rowCount() - 1);
}

// Opens the sections in rows first to last, both included, and lets their headers run across all
// columns. In a flat list the top rows are variables, which keep their columns, so it returns at
// once.
void VariableTable::arrangeSections(int first, int last) {
    if (!model_ || !model_->hasSections()) return;
    for (int row = first; row <= last; ++row) {
        setFirstColumnSpanned(row, QModelIndex(), true);
        expand(model_->index(row, 0));
    }
}

QModelIndex VariableTable::firstVariableRow() const { return variableRowFrom(QModelIndex(), true); }

// The variables in reading order, as column 0 indexes with the headers left out. They are plain
// indexes, good until the model next changes.
std::vector<QModelIndex> VariableTable::variableRows() const {
    std::vector<QModelIndex> rows;
    if (!model_) return rows;
    if (model_->hasSections()) {
        for (int s = 0; s < model_->rowCount(); ++s) {
            const QModelIndex section = model_->index(s, 0);
            for (int r = 0; r < model_->rowCount(section); ++r) rows.push_back(model_->index(r, 0, section));
        }
    } else {
        for (int r = 0; r < model_->rowCount(); ++r) rows.push_back(model_->index(r, 0));
    }
    return rows;
}

// The neighbour of a row among the variables alone. With sections A (a1, a2) and B (b1), going
// down from a2 or from the header of B gives b1, and going up from that header gives a2. At either
// end the row stays itself instead of wrapping round. Without a starting row the first or last
// variable is taken, and a row that is not found gives the first.
QModelIndex VariableTable::variableRowFrom(QModelIndex from, bool down) const {
    const std::vector<QModelIndex> rows = variableRows();
    if (rows.empty()) return {};
    if (!from.isValid()) return down ? rows.front() : rows.back();
    from = from.siblingAtColumn(0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // From a header: its section's first row going down, the previous section's last going up.
        if (model_->isHeader(from) && rows[i].parent() == from) return down || i == 0 ? rows[i] : rows[i - 1];
        if (rows[i] != from) continue;
        if (down) return i + 1 < rows.size() ? rows[i + 1] : rows[i];
        return i > 0 ? rows[i - 1] : rows[i];
    }
    return rows.front();
}

// The tree's key handling asks here for the next current row. Steps go from variable to variable
// over the headers, and left and right stay put because there is no column to choose.
QModelIndex VariableTable::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
    const QModelIndex current = currentIndex();
    switch (cursorAction) {
        case MoveDown:
        case MoveNext: return current.isValid() ? variableRowFrom(current, true) : firstVariableRow();
        case MoveUp:
        case MovePrevious: return current.isValid() ? variableRowFrom(current, false) : firstVariableRow();
        case MoveHome: return firstVariableRow();
        case MoveEnd: return variableRowFrom(QModelIndex(), false);
        case MovePageUp:
        case MovePageDown: {
            // A page as the tree counts it, then onto a variable if it landed on a header.
            const QModelIndex paged = QTreeView::moveCursor(cursorAction, modifiers).siblingAtColumn(0);
            if (!paged.isValid()) return current;
            // A page that ends on a header goes on downwards, in both directions, to that
            // section's first variable.
            return model_ && model_->isHeader(paged) ? variableRowFrom(paged, true) : paged;
        }
        case MoveLeft:
        case MoveRight: return current;
    }
    return current;
}

// An invalid index clears the keyboard's row. NoUpdate moves the current index and leaves the
// selection model's selection alone.
void VariableTable::setKeyboardRow(const QModelIndex& index) {
    keyboardRow_ = index.isValid();
    if (selectionModel()) selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    viewport()->update();
}

void VariableTable::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // The keypad's Enter carries the keypad modifier, so that one is let through; with any
            // other modifier the key goes to the tree.
            if (event->modifiers() & ~Qt::KeypadModifier) break;
            if (current.isValid() && model_ && model_->secretAt(current)) {
                keyboardRow_ = true;
                emit rowActivated(current.siblingAtColumn(0));
            }
            event->accept();
            return;
        case Qt::Key_Escape:
            emit escapePressed();
            event->accept();
            return;
        case Qt::Key_Left:
        case Qt::Key_Right:
            event->accept();
            return;
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown: {
            keyboardRow_ = true;
            // The tree moves the current index through moveCursor(). The signal goes out just for
            // a real move onto a variable: Down on the last row changes nothing and stays silent.
            QTreeView::keyPressEvent(event);
            const QModelIndex moved = currentIndex();
            viewport()->update();
            if (moved.isValid() && moved != current && model_ && model_->secretAt(moved)) emit keyboardMoved(moved);
            return;
        }
        default: break;
    }
    QTreeView::keyPressEvent(event);
}

void VariableTable::keyboardSearch(const QString& search) {
    // Typing a name's first letters goes to that variable; a section's title is passed over.
    const QModelIndex before = currentIndex();
    // The tree's search can stop at a section's title too, since that is text in the same column;
    // such a hit is carried on to the first variable below it.
    QTreeView::keyboardSearch(search);
    QModelIndex found = currentIndex();
    if (found.isValid() && model_ && model_->isHeader(found.siblingAtColumn(0))) {
        found = variableRowFrom(found, true);
        if (found.isValid()) selectionModel()->setCurrentIndex(found, QItemSelectionModel::NoUpdate);
    }
    if (found.isValid() && found != before && model_ && model_->secretAt(found)) {
        keyboardRow_ = true;
        viewport()->update();
        emit keyboardMoved(found);
    }
}

// A press ends the keyboard's hold on the row before the tree handles it: drawRow() then gives the
// current row no surface unless it is the selected one.
void VariableTable::mousePressEvent(QMouseEvent* event) {
    keyboardRow_ = false;
    QTreeView::mousePressEvent(event);
    viewport()->update();
}

bool VariableTable::event(QEvent* event) {
    // The menu key opens the menu of the keyboard's row, where the person is reading, rather
    // than wherever the pointer happens to be.
    if (event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard && currentIndex().isValid() &&
        contextMenuPolicy() == Qt::CustomContextMenu) {
        emit customContextMenuRequested(visualRect(currentIndex()).center());
        event->accept();
        return true;
    }
    return QTreeView::event(event);
}

// Focus by mouse is left out because the press picks its row itself; coming back from a menu or
// another window keeps the row as it was.
void VariableTable::focusInEvent(QFocusEvent* event) {
    if (event->reason() != Qt::MouseFocusReason && event->reason() != Qt::PopupFocusReason &&
        event->reason() != Qt::ActiveWindowFocusReason && model_) {
        // Tab lands on the variable whose details show, else stays where the keyboard was,
        // else on the first variable.
        QModelIndex row;
        for (const QModelIndex& at : variableRows()) {
            if (at.data(VariableSelectedRole).toBool()) {
                row = at;
                break;
            }
        }
        if (!row.isValid() && currentIndex().isValid() && model_->secretAt(currentIndex())) row = currentIndex();
        if (!row.isValid()) row = firstVariableRow();
        if (row.isValid()) {
            keyboardRow_ = true;
            selectionModel()->setCurrentIndex(row, QItemSelectionModel::NoUpdate);
        }
    }
    // Runs after a row is chosen, since the base class may pick a current index of its own when it
    // finds none.
    QTreeView::focusInEvent(event);
    viewport()->update();
}

void VariableTable::focusOutEvent(QFocusEvent* event) {
    QTreeView::focusOutEvent(event);
    viewport()->update();
}

void VariableTable::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTreeView::currentChanged(current, previous);
    // The surface and the focus ring run across the whole row, past the single cells, so the whole
    // viewport is drawn again for the old row and the new.
    viewport()->update();
}

// ---- Pinned section headers ----

QModelIndex VariableTable::pinnedHeader(QRect* place) const {
    if (!model_ || !model_->hasSections()) return {};
    // Asks the tree's own indexAt() on purpose: the override calls this method, and the two would
    // call each other without end.
    const QModelIndex top = QTreeView::indexAt(QPoint(kListInset + 1, 0));
    if (!top.isValid()) return {};
    const QModelIndex header = (top.parent().isValid() ? top.parent() : top).siblingAtColumn(0);
    const QRect natural = visualRect(header);
    if (natural.isValid() && natural.top() >= 0) return {};  // in its own place
    const int height = VariableRowDelegate::sectionHeaderHeight();
    int y = 0;
    // The next section's header pushes the pinned one out as it arrives.
    const QModelIndex next = model_->index(header.row() + 1, 0);
    if (next.isValid()) {
        const QRect coming = visualRect(next);
        // With a height of 24 and the next header at 10, y becomes -14: the pinned header ends
        // where the next one begins.
        if (coming.isValid() && coming.top() < height) y = coming.top() - height;
    }
    if (place) *place = QRect(0, y, viewport()->width(), height);
    return header;
}

QRect VariableTable::pinnedHeaderRect() const {
    QRect place;
    return pinnedHeader(&place).isValid() ? place : QRect();
}

// The pinned header covers the rows under it, so a point on it belongs to the header and not to
// the hidden row.
QModelIndex VariableTable::indexAt(const QPoint& point) const {
    QRect place;
    const QModelIndex header = pinnedHeader(&place);
    if (header.isValid() && place.contains(point)) return header;
    return QTreeView::indexAt(point);
}

void VariableTable::scrollTo(const QModelIndex& index, ScrollHint hint) {
    QTreeView::scrollTo(index, hint);
    if (!index.isValid()) return;
    // Qt stops a pixel short of a row that ends at the bottom edge: its last line would show
    // under the edge, cut.
    if (hint == EnsureVisible) {
        // How far the row reaches past the last visible line: in a viewport of 300 pixels a row
        // ending at 300 gives 300 - 299 = 1. Nothing is scrolled if the row's top would leave the
        // view for it.
        const QRect place = visualRect(index);
        const int below = place.bottom() - viewport()->rect().bottom();
        if (below > 0 && place.top() - below >= 0) verticalScrollBar()->setValue(verticalScrollBar()->value() + below);
    }
    if (!model_ || !model_->hasSections()) return;
    // A row is not in view while the pinned header covers it: in a list short enough, not
    // even in its middle.
    const int covered = VariableRowDelegate::sectionHeaderHeight() - visualRect(index).top();
    if (covered > 0 && !model_->isHeader(index.siblingAtColumn(0))) {
        verticalScrollBar()->setValue(verticalScrollBar()->value() - covered);
    }
}

// The row the person is taken to be reading: the selected variable wherever the keyboard is, else
// the keyboard's row while the list has focus, else none.
QModelIndex VariableTable::readRow() const {
    if (model_ == nullptr) return {};
    for (const QModelIndex& row : variableRows()) {
        if (row.data(VariableSelectedRole).toBool()) return row;
    }
    const QModelIndex current = currentIndex();
    if (keyboardRow_ && hasFocus() && current.isValid() && model_->secretAt(current)) return current.siblingAtColumn(0);
    return {};
}

bool VariableTable::viewportEvent(QEvent* event) {
    const bool handled = QTreeView::viewportEvent(event);
    if (event->type() != QEvent::Resize) return handled;
    // The details opening below the list take its height from the bottom: the row they are
    // about, which the person was looking at, stays in view rather than going under them.
    // A row already scrolled out of view is left where the person put it.
    const auto* resize = static_cast<QResizeEvent*>(event);
    const int before = resize->oldSize().height();
    const int now = resize->size().height();
    if (before <= now) return handled;
    const QModelIndex row = readRow();
    if (!row.isValid()) return handled;
    // Nothing is done for a row that still fits, for one above the view, or for one that was below
    // the old bottom edge already.
    const QRect place = visualRect(row);
    if (!place.isValid() || place.bottom() < now || place.bottom() < 0 || place.top() >= before) return handled;
    // Up by what went under the bottom edge, but never so far that the pinned section header
    // covers the row's top: in a list too short for both, the row's name shows.
    const int pinned = model_->hasSections() ? VariableRowDelegate::sectionHeaderHeight() : 0;
    // From 400 to 300 pixels with a header of 24, a row from 320 to 359 goes up by the smaller of
    // 359 - 299 = 60 and 320 - 24 = 296, so it ends at 299. Cut down to 50 pixels, the second
    // limit wins and the row starts right below the header.
    const int shift = std::min(place.bottom() - (now - 1), place.top() - pinned);
    if (shift <= 0) return handled;
    // The scroll bar's range may not have grown with the shorter list yet: the last rows
    // could not go up by the whole shift.
    if (verticalScrollBar()->value() + shift > verticalScrollBar()->maximum()) updateGeometries();
    verticalScrollBar()->setValue(verticalScrollBar()->value() + shift);
    return handled;
}

void VariableTable::scrollContentsBy(int dx, int dy) {
    QTreeView::scrollContentsBy(dx, dy);
    // The pinned header stays where it is: the viewport is drawn anew rather than moved.
    if (model_ && model_->hasSections()) viewport()->update();
}

void VariableTable::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QModelIndex first = index.siblingAtColumn(0);
    const bool isHeader = first.data(VariableRowIsHeaderRole).toBool();
    // With a pinned header of 24 at the very top its bottom() is 23: a variable row at 23 is
    // skipped and one at 24 is drawn.
    const QRect pinned = pinnedHeaderRect();
    // A row that has begun to pass beneath the pinned header is not drawn at all: the header is
    // shorter than a row, and the part below it (the foot of a name, a sliver of a badge) would
    // read as a row cut in two.
    if (!isHeader && !pinned.isEmpty() && option.rect.top() <= pinned.bottom()) return;
    painter->save();
    // Rows pass beneath the pinned header; they are not drawn there.
    if (!pinned.isEmpty()) {
        painter->setClipRegion(QRegion(viewport()->rect()).subtracted(pinned), Qt::IntersectClip);
    }
    const QRectF row(kListInset, option.rect.top(), viewport()->width() - 2 * kListInset, option.rect.height());
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    // The current row, however it became so; keyboardRow_ tells whether the keyboard still holds
    // it, which a mouse press ends. Without a current index no row matches.
    const bool keyboardRow = first == currentIndex().siblingAtColumn(0) && !isHeader;
    if (!isHeader) {
        const bool onSurface =
            first.data(VariableSelectedRole).toBool() || (keyboardRow && keyboardRow_ && hasFocus());
        if (onSurface) {
            kit::paintSelectionSurface(*painter, row.adjusted(0, 1, 0, -1), env);
        } else {
            // A row with a surface has no divider. The strength comes to 0.12 * 0.55 = 0.066 of
            // the primary text colour.
            painter->fillRect(QRectF(row.left(), row.bottom(), row.width(), 1),
                              kit::at(kit::SystemColors::primaryText(env), 0.12 * kDividerOpacity));
        }
    }
    // The cells go over the surface, and the focus ring after them so that no cell covers it.
    QTreeView::drawRow(painter, option, index);
    if (keyboardRow && kit::showsKeyboardFocus(this)) {
        kit::paintFocusRing(*painter, row.adjusted(0, 1, 0, -1), kit::kSelectionSurfaceRadius, env.accent);
    }
    painter->restore();
}

void VariableTable::paintEvent(QPaintEvent* event) {
    // The rows come first, and their painter is done by the time the pinned header is laid over
    // them.
    QTreeView::paintEvent(event);
    QRect place;
    const QModelIndex header = pinnedHeader(&place);
    if (!header.isValid()) return;
    QPainter painter(viewport());
    painter.setClipRect(viewport()->rect());
    VariableRowDelegate::paintSectionHeader(painter, place, header, this);
}

}  // namespace hushwarden
