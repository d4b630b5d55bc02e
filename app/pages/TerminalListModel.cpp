#include "app/pages/TerminalListModel.h"

#include <QCoreApplication>

namespace hushwarden {

void TerminalListModel::follow(const std::vector<ApprovedTerminal>& terminals, const std::optional<Uuid>& selected,
                               bool switchesEnabled, const PageContext& context) {
    std::vector<Row> next;
    next.reserve(terminals.size());
    for (const ApprovedTerminal& terminal : terminals) {
        next.push_back({terminal, terminalIdentityFacts(terminal, context), selected == terminal.id});
    }
    syncRows(QModelIndex(), rows_, std::move(next), [](const Row& row) { return row.terminal.id; },
             [](Row& held, Row& fresh) {
                 if (held == fresh) return false;
                 held = std::move(fresh);
                 return true;
             });
    if (switchesEnabled != switchesEnabled_) {
        switchesEnabled_ = switchesEnabled;
        if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
    }
}

const ApprovedTerminal* TerminalListModel::terminalAt(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return nullptr;
    return &rows_[static_cast<std::size_t>(index.row())].terminal;
}

QModelIndex TerminalListModel::indexOf(const Uuid& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].terminal.id == id) return index(static_cast<int>(i));
    }
    return {};
}

int TerminalListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

Qt::ItemFlags TerminalListModel::flags(const QModelIndex& index) const {
    // The page keeps the selection; the view only shows it. A row is checkable while its switch
    // can be flipped, so assistive technology reads the row as on or off and as something to
    // turn; the view's own check handling never runs (the row's delegate takes the clicks and
    // keys, and turning on goes through the identity review).
    if (!index.isValid()) return Qt::NoItemFlags;
    const Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    return switchesEnabled_ ? flags | Qt::ItemIsUserCheckable : flags;
}

QVariant TerminalListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole: return row.facts.name;
        case Qt::AccessibleTextRole: return terminalRowAccessibleLabel(row.facts);
        case Qt::AccessibleDescriptionRole:
            if (row.selected) {
                //: Adjective: Accessibility value for the selected terminal row.
                return QCoreApplication::translate("TerminalsTab", "Selected");
            }
            //: Adjective: Accessibility value for an unselected terminal row.
            return QCoreApplication::translate("TerminalsTab", "Not selected");
        case TerminalIdRole: return QString::fromStdString(row.terminal.id.uuidString());
        case TerminalIdentifierRole: return row.facts.identifier;
        case TerminalAuthorityRole: return row.facts.authority;
        case TerminalLocationRole: return row.facts.location;
        case TerminalSelectedRole: return row.selected;
        case TerminalApprovedRole: return row.terminal.isEnabled;
        case Qt::CheckStateRole: return static_cast<int>(row.terminal.isEnabled ? Qt::Checked : Qt::Unchecked);
        case TerminalSwitchEnabledRole: return switchesEnabled_;
        case TerminalSwitchLabelRole: return terminalApprovalSwitchLabel(row.terminal);
        case TerminalObjectNameRole: return QString::fromStdString(terminalRowIdentifier(row.terminal.id));
        default: return {};
    }
}

}  // namespace hushwarden
