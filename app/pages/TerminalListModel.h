#pragma once

#include <optional>
#include <vector>

#include "app/components/RowChanges.h"
#include "app/pages/PageContext.h"
#include "app/pages/TerminalPresentation.h"

// The approved terminals as a list model: one row per terminal with its identity facts, its
// selection and its switch. A change of the stored terminals reaches the list as the rows
// that came, went or changed, so the list keeps its current row and scroll.
namespace hushwarden {

enum TerminalListRole {
    TerminalIdRole = Qt::UserRole + 1,  // the terminal's upper-case UUID text
    TerminalIdentifierRole,             // TerminalIdentityFacts::identifier
    TerminalAuthorityRole,              // TerminalIdentityFacts::authority
    TerminalLocationRole,               // TerminalIdentityFacts::location
    TerminalSelectedRole,               // bool
    TerminalApprovedRole,               // bool: the switch is on
    TerminalSwitchEnabledRole,          // bool: the switch can be flipped now
    TerminalSwitchLabelRole,            // the switch's accessible name
    TerminalObjectNameRole,             // the row's identifier, "hushwarden.approved-terminals.row.<id>"
};

class TerminalListModel final : public RowSyncedModel<QAbstractListModel> {
public:
    using RowSyncedModel::RowSyncedModel;

    // `switchesEnabled` is false while an operation runs.
    void follow(const std::vector<ApprovedTerminal>& terminals, const std::optional<Uuid>& selected,
                bool switchesEnabled, const PageContext& context);
    [[nodiscard]] const ApprovedTerminal* terminalAt(const QModelIndex& index) const;
    [[nodiscard]] QModelIndex indexOf(const Uuid& id) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Row {
        ApprovedTerminal terminal;
        TerminalIdentityFacts facts;
        bool selected = false;
        friend bool operator==(const Row&, const Row&) = default;
    };
    std::vector<Row> rows_;
    bool switchesEnabled_ = true;
};

}  // namespace hushwarden
