#include "app/variables/VariableTable.h"

#include <QFontDatabase>
#include <QHeaderView>
#include <QPainter>

#include "app/components/Surfaces.h"
#include "app/variables/VariableListModel.h"
#include "app/variables/VariablesKit.h"

namespace hushwarden {

namespace {

// The status colours are the kit's, as text in the view's scheme.
QColor statusColor(variableskit::StatusTint tint, const QStyleOptionViewItem& option) {
    return variableskit::statusTextColor(tint, option.widget);
}

}  // namespace

void VariableRowDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.data(VariableRowIsHeaderRole).toBool()) {
        if (index.column() != VariableListModel::variableColumn) return;
        option->text = variableskit::symbolGlyph(index.data(VariableGroupSymbolRole).toString().toStdString()) +
                       QStringLiteral("  ") + option->text;
        QFont bold = option->font;
        bold.setBold(true);
        bold.setPointSizeF(bold.pointSizeF() * 0.92);
        option->font = bold;
        option->fontMetrics = QFontMetrics(bold);
        option->palette.setColor(QPalette::Text, accent_);
        return;
    }
    switch (index.column()) {
        case VariableListModel::variableColumn: {
            const bool valid = index.data(VariableValidNameRole).toBool();
            QString text = variableskit::symbolGlyph(valid ? "key.fill" : "exclamationmark.triangle.fill") +
                           QStringLiteral("  ") + option->text;
            if (const QVariant note = index.data(VariableNoteRole); note.isValid()) {
                text += QStringLiteral("\n     ") + note.toString();
            }
            if (const QVariant expiration = index.data(VariableExpirationRole); expiration.isValid()) {
                text += QStringLiteral("\n     ") + variableskit::symbolGlyph("clock") + QStringLiteral(" ") +
                        expiration.toString();
            }
            // The view draws line breaks only as the Unicode line separator.
            option->text = text.replace(QLatin1Char('\n'), QChar::LineSeparator);
            const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            option->font = mono;
            option->fontMetrics = QFontMetrics(mono);
            QColor name = option->palette.color(QPalette::Text);
            if (!valid) name = statusColor(variableskit::StatusTint::orange, *option);
            if (!index.data(VariableActiveRole).toBool()) name.setAlphaF(0.78f);
            option->palette.setColor(QPalette::Text, name);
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
