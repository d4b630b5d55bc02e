#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/components/RowChanges.h"
#include "app/variables/WardenTabPresenter.h"

// The variable list as an item model: the sections of the list as parents with their
// variables as children, or the variables alone when the list has one untitled section.
// Four columns: Variable, Status, Availability, Date Added. The model only follows the
// presenter; every change reaches the views as the rows that went, came or changed.
namespace hushwarden {

enum VariableListRole {
    VariableRowIsHeaderRole = Qt::UserRole + 1,  // bool
    VariableIdRole,                              // the variable's upper-case UUID text
    VariableSelectedRole,                        // bool
    VariableActiveRole,                          // bool
    VariableValidNameRole,                       // bool: a name zsh accepts
    VariableNoteRole,                            // the description, or nothing
    VariableExpirationRole,                      // the expiration label, or nothing
    VariableExpirationToneRole,                  // ExpirationTone as int
    VariableGroupSymbolRole,                     // the section's symbol name
    VariableSelectorMarkRole,                    // availability column: what no .env.warden lists, or nothing
    VariableReleaseStateRole,                    // ReleaseState as int
};

class VariableListModel final : public RowSyncedModel<QAbstractItemModel> {
public:
    enum Column { variableColumn, statusColumn, availabilityColumn, dateAddedColumn, columnCount_ };

    explicit VariableListModel(const WardenTabPresenter& presenter, QObject* parent = nullptr);
    ~VariableListModel() override;

    // Follows the presenter's sections, selection and clock.
    void refresh();

    // The row of a variable, or an invalid index when it is not listed.
    [[nodiscard]] QModelIndex indexOf(const Uuid& id) const;
    // The variable of a row (of any column), or nothing for a header.
    [[nodiscard]] const SecretMetadata* secretAt(const QModelIndex& index) const;
    [[nodiscard]] bool isHeader(const QModelIndex& index) const;
    // False when the list has only its one untitled section, whose variables are top rows.
    [[nodiscard]] bool hasSections() const noexcept { return !flat_; }

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Row {
        SecretMetadata secret;
        bool selected = false;
        std::vector<std::string> notListedIn;  // its folders whose .env.warden lacks it, as last read
        std::vector<std::string> away;         // its folders no longer at their path, as last read
        std::vector<std::string> unread;       // why its folders' .env.warden could not be read, as last said
    };
    struct Section {
        std::string id;
        std::optional<std::string> title;
        std::optional<std::string> symbol;
        std::vector<Row> rows;
    };
    using SectionPointer = std::unique_ptr<Section>;

    [[nodiscard]] const Section* sectionOf(const QModelIndex& index) const;  // the parent section of a variable row
    [[nodiscard]] int sectionRow(const Section* section) const;
    [[nodiscard]] QVariant variableData(const Row& row, int column, int role) const;
    [[nodiscard]] std::vector<SectionPointer> currentSections() const;
    void rowsChangedEverywhere();

    const WardenTabPresenter& presenter_;
    std::vector<SectionPointer> sections_;
    bool flat_ = false;
    Date shownReference_;
};

}  // namespace hushwarden
