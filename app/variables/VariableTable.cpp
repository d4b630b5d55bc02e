#include "app/variables/VariableTable.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHeaderView>
#include <QPainter>

#include "app/components/KitSymbols.h"
#include "app/components/Surfaces.h"
#include "app/variables/VariableListModel.h"
#include "app/variables/VariablesKit.h"

namespace hushwarden {

namespace {

// The status colours are the kit's, as text in the view's scheme.
QColor statusColor(variableskit::StatusTint tint, const QStyleOptionViewItem& option) {
    return variableskit::statusTextColor(tint, option.widget);
}

// A row's symbol stands before its first line, as its item decoration, in the text's colour.
void decorate(QStyleOptionViewItem* option, const std::string& symbol, const QColor& color) {
    const int side = option->fontMetrics.height();
    option->icon = kit::symbolIcon(symbol, [color](QIcon::Mode) { return color; });
    option->decorationSize = QSize(side, side);
    option->decorationAlignment = Qt::AlignLeft | Qt::AlignTop;
    option->displayAlignment = Qt::AlignLeft | Qt::AlignTop;
    option->features |= QStyleOptionViewItem::HasDecoration;
}

// The room the clock before a row's expiration takes, in spaces of the fixed-width font.
QString clockRoom(const QFontMetrics& metrics) {
    const int spaces = (metrics.height() + 4 + metrics.horizontalAdvance(QLatin1Char(' ')) - 1) /
                       std::max(1, metrics.horizontalAdvance(QLatin1Char(' ')));
    return QString(spaces, QLatin1Char(' '));
}

}  // namespace

void VariableRowDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.data(VariableRowIsHeaderRole).toBool()) {
        if (index.column() != VariableListModel::variableColumn) return;
        QFont bold = option->font;
        bold.setBold(true);
        bold.setPointSizeF(bold.pointSizeF() * 0.92);
        option->font = bold;
        option->fontMetrics = QFontMetrics(bold);
        option->palette.setColor(QPalette::Text, accent_);
        decorate(option, index.data(VariableGroupSymbolRole).toString().toStdString(), accent_);
        return;
    }
    switch (index.column()) {
        case VariableListModel::variableColumn: {
            const bool valid = index.data(VariableValidNameRole).toBool();
            const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            option->font = mono;
            option->fontMetrics = QFontMetrics(mono);
            QString text = option->text;
            if (const QVariant note = index.data(VariableNoteRole); note.isValid()) {
                text += QStringLiteral("\n") + note.toString();
            }
            if (const QVariant expiration = index.data(VariableExpirationRole); expiration.isValid()) {
                // The clock itself is drawn over this room (see paint).
                text += QStringLiteral("\n") + clockRoom(option->fontMetrics) + expiration.toString();
            }
            // The view draws line breaks only as the Unicode line separator.
            option->text = text.replace(QLatin1Char('\n'), QChar::LineSeparator);
            QColor name = option->palette.color(QPalette::Text);
            if (!valid) name = statusColor(variableskit::StatusTint::orange, *option);
            if (!index.data(VariableActiveRole).toBool()) name.setAlphaF(0.78f);
            option->palette.setColor(QPalette::Text, name);
            decorate(option, valid ? "key.fill" : "exclamationmark.triangle.fill", name);
            return;
        }
        case VariableListModel::statusColumn:
            option->palette.setColor(QPalette::Text, statusColor(index.data(VariableActiveRole).toBool()
                                                                     ? variableskit::StatusTint::green
                                                                     : variableskit::StatusTint::orange,
                                                                 *option));
            return;
        default: return;
    }
}

void VariableRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    if (index.column() != VariableListModel::variableColumn || index.data(VariableRowIsHeaderRole).toBool() ||
        !index.data(VariableExpirationRole).isValid()) {
        return;
    }
    // The expiration is the last line; its clock stands in the room left before its text.
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QWidget* view = option.widget;
    QStyle* style = view != nullptr ? view->style() : QApplication::style();
    const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &item, view);
    const int lines = index.data(VariableNoteRole).isValid() ? 3 : 2;
    const int side = item.fontMetrics.height();
    // The style insets the text by its focus-frame margin, as it draws it.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    const QRectF clock(text.left() + margin, text.top() + (lines - 1) * item.fontMetrics.lineSpacing(), side, side);
    kit::paintSymbol(*painter, "clock", clock.adjusted(1, 1, -1, -1), item.palette.color(QPalette::Text));
}

VariableTable::VariableTable(QWidget* parent) : QTreeView(parent), delegate_(new VariableRowDelegate(this)) {
    setItemDelegate(delegate_);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setUniformRowHeights(false);
    setTextElideMode(Qt::ElideMiddle);
    setFrameShape(QFrame::NoFrame);
    setContextMenuPolicy(Qt::CustomContextMenu);
    // The page keeps the selection (a click toggles it); the view only shows it.
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    // The plate shows through: the list draws no base of its own.
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    clear.setColor(QPalette::AlternateBase, Qt::transparent);
    setPalette(clear);
    viewport()->setAutoFillBackground(false);
}

void VariableTable::setListModel(VariableListModel* model) {
    model_ = model;
    setModel(model);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(VariableListModel::variableColumn, QHeaderView::Stretch);
    header()->setSectionResizeMode(VariableListModel::statusColumn, QHeaderView::Fixed);
    header()->setSectionResizeMode(VariableListModel::availabilityColumn, QHeaderView::Fixed);
    header()->setSectionResizeMode(VariableListModel::dateAddedColumn, QHeaderView::Fixed);
    setColumnWidth(VariableListModel::statusColumn, 104);
    setColumnWidth(VariableListModel::availabilityColumn, 190);
    setColumnWidth(VariableListModel::dateAddedColumn, 165);
    // Connected after the view's own handlers, so the view knows the rows when these run.
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& parent, int first, int last) {
        if (!parent.isValid()) arrangeSections(first, last);
    });
    connect(model, &QAbstractItemModel::modelReset, this, [this] { arrangeSections(0, model_->rowCount() - 1); });
    connect(model, &QAbstractItemModel::layoutChanged, this, [this] { arrangeSections(0, model_->rowCount() - 1); });
    arrangeSections(0, model_->rowCount() - 1);
}

void VariableTable::arrangeSections(int first, int last) {
    if (!model_ || !model_->hasSections()) return;
    for (int row = first; row <= last; ++row) {
        setFirstColumnSpanned(row, QModelIndex(), true);
        expand(model_->index(row, 0));
    }
}

void VariableTable::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The selected row sits on the kit's selection surface, drawn once across the whole row
    // rather than cell by cell.
    if (index.siblingAtColumn(0).data(VariableSelectedRole).toBool()) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRectF bounds = QRectF(option.rect).adjusted(4, 1, -4, -1);
        kit::paintSelectionSurface(*painter, QRectF(4, bounds.top(), viewport()->width() - 8, bounds.height()),
                                   kit::kitEnvironment(this));
        painter->restore();
    }
    QTreeView::drawRow(painter, option, index);
}

}  // namespace hushwarden
