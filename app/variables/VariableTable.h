#pragma once

#include <QColor>
#include <QStyledItemDelegate>
#include <QTreeView>

// The variable table of the variables page: a tree view over VariableListModel whose
// section headers span the row, with a delegate that draws each cell's texts, symbols and
// status colours, and the kit's selection surface under the selected row.
namespace hushwarden {

class VariableListModel;

// Draws a cell from the model's roles: the section header in the accent colour, the name
// cell with its symbol, description and expiration lines, the status in its colour.
class VariableRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The header's tint: the readable accent of the current scheme.
    void setAccent(const QColor& accent) { accent_ = accent; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    QColor accent_;
};

class VariableTable final : public QTreeView {
public:
    explicit VariableTable(QWidget* parent = nullptr);

    void setListModel(VariableListModel* model);
    [[nodiscard]] VariableRowDelegate& rowDelegate() const noexcept { return *delegate_; }

protected:
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    // Section headers span the row and sections stay open, also for those that come later.
    void arrangeSections(int first, int last);

    VariableListModel* model_ = nullptr;
    VariableRowDelegate* delegate_ = nullptr;
};

}  // namespace hushwarden
