#pragma once

#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <vector>

// The variable table of the variables page: a tree view over VariableListModel whose
// section headers span the row and stay pinned at the top while their rows scroll beneath,
// under a fixed row of column titles, with a delegate that draws each cell.
//
// The table takes the keyboard: Tab stops on it, the arrows move through the variables
// (skipping the section headers) and Return or Space acts on the row as a click does. The
// row the keyboard is on lies on the selection surface and carries the focus ring while the
// keyboard is in use.
namespace hushwarden {

class VariableListModel;

// The geometry the header, the rows and the pinned section headers share, in pixels: the
// list is inset 8 on both sides, a row's cells are padded 12 by 8 and stand 12 apart, and a
// section header is padded 14 by 8.
namespace variabletable {
inline constexpr int kListInset = 8;
inline constexpr int kRowPaddingH = 12;
inline constexpr int kRowPaddingV = 8;
inline constexpr int kCellSpacing = 12;
inline constexpr int kHeaderPaddingH = 14;
inline constexpr int kHeaderPaddingV = 8;
inline constexpr int kStatusWidth = 104;
inline constexpr int kAvailabilityWidth = 190;
inline constexpr int kDateAddedWidth = 165;
// Where a column's content begins and ends inside its section of the header.
QRect cellContent(const QRect& section, int column);
}  // namespace variabletable

// Draws a row from the model's roles: the section header on material with its symbol in the
// readable accent; the name cell (symbol, name, description, expiration in its tone); the
// status capsule; the availability and the date.
class VariableRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // A section header across `row` (the whole width of the list).
    static void paintSectionHeader(QPainter& painter, const QRect& row, const QModelIndex& header, const QWidget* view);
    [[nodiscard]] static int sectionHeaderHeight();
};

// The row of column titles, on the ultra-thin material with a divider under it.
class VariableColumnHeader final : public QHeaderView {
public:
    explicit VariableColumnHeader(QWidget* parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
};

class VariableTable final : public QTreeView {
    Q_OBJECT
public:
    explicit VariableTable(QWidget* parent = nullptr);

    void setListModel(VariableListModel* model);
    [[nodiscard]] VariableRowDelegate& rowDelegate() const noexcept { return *delegate_; }

    // Puts the keyboard's row on a variable (an invalid index clears it).
    void setKeyboardRow(const QModelIndex& index);
    // Whether the keyboard chose the current row (it then lies on the selection surface).
    [[nodiscard]] bool keyboardChoseRow() const noexcept { return keyboardRow_; }
    // The pinned section header's place in the viewport, or an empty rectangle.
    [[nodiscard]] QRect pinnedHeaderRect() const;

    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

signals:
    // Return or Space on a variable's row: the row's action, as a click.
    void rowActivated(const QModelIndex& index);
    // The arrows (or Home, End, Page Up, Page Down) moved the keyboard to a variable's row.
    void keyboardMoved(const QModelIndex& index);
    // Escape in the list.
    void escapePressed();

protected:
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyboardSearch(const QString& search) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    // Section headers span the row and sections stay open, also for those that come later.
    void arrangeSections(int first, int last);
    // Every variable's row in the order shown (at most a few hundred).
    [[nodiscard]] std::vector<QModelIndex> variableRows() const;
    // The first or last variable row, or the next one from `from` in a direction.
    [[nodiscard]] QModelIndex variableRowFrom(QModelIndex from, bool down) const;
    [[nodiscard]] QModelIndex firstVariableRow() const;
    // The section header whose section shows at the top of the viewport.
    [[nodiscard]] QModelIndex pinnedHeader(QRect* place) const;
    // The row a person is reading: the one whose details show, else the keyboard's while the
    // list has the keyboard.
    [[nodiscard]] QModelIndex readRow() const;

    VariableListModel* model_ = nullptr;
    VariableRowDelegate* delegate_ = nullptr;
    bool keyboardRow_ = false;
};

}  // namespace hushwarden
