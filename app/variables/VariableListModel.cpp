/*
 * Presents the presenter's variable groups to Qt views as a tree of headers and rows, or as a
 * plain list when the only group has no title. currentSections takes a snapshot; refresh merges it
 * into sections_ so that surviving sections keep their identity. A row's index carries a pointer
 * to its Section, while headers and plain-list rows carry null, so flat_ decides how a null
 * pointer is read. The data methods take the variable from the held row but ask the presenter for
 * its status, availability and expiration at each request.
 */
#include "app/variables/VariableListModel.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include "core/model/EnvironmentVariableName.h"

namespace hushwarden {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// A model inherits the translation context of QAbstractItemModel: the list's texts get one
// of their own.
struct VariableListText {
    Q_DECLARE_TR_FUNCTIONS(VariableList)
};

// Decides whether refresh reports a row as changed. The three folder lists are never displayed
// from the row, since variableData asks the presenter again; they are held so that a change in
// them is noticed here and the row is redrawn.
bool sameRow(const auto& held, const auto& fresh) {
    return held.selected == fresh.selected && held.secret == fresh.secret && held.notListedIn == fresh.notListedIn &&
           held.away == fresh.away && held.unread == fresh.unread;
}

}  // namespace

VariableListModel::VariableListModel(const WardenTabPresenter& presenter, QObject* parent)
    : RowSyncedModel(parent), presenter_(presenter), shownReference_(presenter.expirationReferenceDate()) {
    // Filled without model signals, as no view can be attached during construction. An empty
    // result leaves flat_ false: that is a tree with no sections.
    sections_ = currentSections();
    flat_ = sections_.size() == 1 && !sections_.front()->title;
}

VariableListModel::~VariableListModel() = default;

std::vector<VariableListModel::SectionPointer> VariableListModel::currentSections() const {
    std::vector<SectionPointer> sections;
    const auto& selected = presenter_.selectedSecretID();
    for (auto& group : presenter_.variableGroups()) {
        // Each section lives in its own allocation, so its address holds when the vector grows or
        // is reordered. Indexes store that address.
        auto section = std::make_unique<Section>();
        section->id = std::move(group.id);
        // A section has a header only with both a title and a symbol.
        if (group.title && group.systemImage) {
            // A group with a title but no symbol loses the title here, and if it is the only group
            // it is then shown as the plain list.
            section->title = std::move(group.title);
            section->symbol = std::move(group.systemImage);
        }
        section->rows.reserve(group.secrets.size());
        for (auto& secret : group.secrets) {
            // This and the three folder lists are worked out before the secret is moved into the
            // row; afterwards its fields could no longer be relied on.
            const bool isSelected = selected == secret.id;
            std::vector<std::string> notListedIn = presenter_.foldersNotListing(secret);
            std::vector<std::string> away = presenter_.foldersAway(secret);
            std::vector<std::string> unread = presenter_.unreadFolderTexts(secret);
            section->rows.push_back(
                {std::move(secret), isSelected, std::move(notListedIn), std::move(away), std::move(unread)});
        }
        sections.push_back(std::move(section));
    }
    return sections;
}

// Call this when the presenter's state has changed. It takes one of three routes: a full reset
// when the shape changes, one row sync for the plain list, or a sync of the sections followed by
// one for the rows of each.
void VariableListModel::refresh() {
    std::vector<SectionPointer> next = currentSections();
    const bool nextFlat = next.size() == 1 && !next.front()->title;
    const auto rowKey = [](const Row& row) { return row.secret.id; };
    const auto updateRow = [](Row& held, Row& fresh) {
        // The result tells syncRows whether the held row was altered.
        if (sameRow(held, fresh)) return false;
        held = std::move(fresh);
        return true;
    };
    if (nextFlat != flat_) {
        // From sections to the plain list or back: every row has a new parent.
        beginResetModel();
        sections_ = std::move(next);
        flat_ = nextFlat;
        endResetModel();
    } else if (flat_) {
        // flat_ is true only with exactly one section, before and after, so both front() calls
        // have an element. The held Section object stays and only its rows are exchanged.
        syncRows(QModelIndex(), sections_.front()->rows, std::move(next.front()->rows), rowKey, updateRow);
    } else {
        // The sections first, each keeping its rows; a new section comes with its rows.
        std::vector<std::vector<Row>> nextRows;
        std::vector<std::string> ids;
        for (auto& section : next) ids.push_back(section->id);
        // Copied, not moved: the next call hands over whole sections, and a newly inserted one has
        // to arrive with its rows in place.
        for (auto& section : next) nextRows.push_back(section->rows);
        syncRows(QModelIndex(), sections_, std::move(next), [](const SectionPointer& s) { return s->id; },
                 [](SectionPointer& held, SectionPointer& fresh) {
                     if (held->title == fresh->title && held->symbol == fresh->symbol) return false;
                     // Only the header texts are taken over. The held Section and its rows stay,
                     // so child indexes keep a valid pointer; the rows follow in the loop below.
                     held->title = fresh->title;
                     held->symbol = fresh->symbol;
                     return true;
                 });
        // Pairing by position works only because the sections have just been brought into the
        // order of the snapshot. A section that is new already has these rows, so for it this pass
        // finds nothing to change.
        for (std::size_t i = 0; i < sections_.size(); ++i) {
            syncRows(index(static_cast<int>(i), 0), sections_[i]->rows, std::move(nextRows[i]), rowKey, updateRow);
        }
    }
    // The expiration labels read the page clock.
    if (presenter_.expirationReferenceDate() != shownReference_) {
        // Expiration texts are computed on request and are not part of sameRow, so the syncs above
        // cannot notice that time has passed. Remembering the date limits the full repaint to
        // refreshes in which it moved.
        shownReference_ = presenter_.expirationReferenceDate();
        rowsChangedEverywhere();
    }
}

// dataChanged needs both corners under one parent, so the tree sends one range for each section.
// Header rows are not included, as their texts do not depend on the clock.
void VariableListModel::rowsChangedEverywhere() {
    if (flat_) {
        const int count = rowCount();
        // With three rows the range ends at row 2. Without the check an empty list would ask for
        // row -1 and send an invalid index.
        if (count > 0) emit dataChanged(index(0, 0), index(count - 1, columnCount_ - 1));
        return;
    }
    for (int section = 0; section < rowCount(); ++section) {
        const QModelIndex parent = index(section, 0);
        const int count = rowCount(parent);
        if (count > 0) emit dataChanged(index(0, 0, parent), index(count - 1, columnCount_ - 1, parent));
    }
}

// Positions shift as sections come and go, so the row is looked up by address each time. A pointer
// that is no longer held gives -1 and is not dereferenced.
int VariableListModel::sectionRow(const Section* section) const {
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        if (sections_[i].get() == section) return static_cast<int>(i);
    }
    return -1;
}

// In the plain list any valid index belongs to the single section. In the tree the stored pointer
// is the answer, which is null for a header.
const VariableListModel::Section* VariableListModel::sectionOf(const QModelIndex& index) const {
    if (!index.isValid()) return nullptr;
    if (flat_) return sections_.empty() ? nullptr : sections_.front().get();
    return static_cast<const Section*>(index.internalPointer());
}

// Without a parent this makes a header, or a row of the plain list, with a null pointer; under a
// header it makes a row that carries its section. The other methods tell the levels apart by this
// alone.
QModelIndex VariableListModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= columnCount_) return {};
    if (!parent.isValid()) {
        const int count = flat_ ? (sections_.empty() ? 0 : static_cast<int>(sections_.front()->rows.size()))
                                : static_cast<int>(sections_.size());
        return row < count ? createIndex(row, column, nullptr) : QModelIndex();
    }
    // Nothing has children in the plain list or below a variable row, and a parent row past the
    // end is refused before sections_ is read.
    if (flat_ || parent.internalPointer() || parent.row() >= static_cast<int>(sections_.size())) return {};
    const Section* section = sections_[static_cast<std::size_t>(parent.row())].get();
    // The cast only fits the pointer into the index; sectionOf and parent read it back as const.
    return row < static_cast<int>(section->rows.size()) ? createIndex(row, column, const_cast<Section*>(section))
                                                        : QModelIndex();
}

QModelIndex VariableListModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || flat_ || !child.internalPointer()) return {};
    const int row = sectionRow(static_cast<const Section*>(child.internalPointer()));
    // Has the form index() gives a header in column 0, so the two compare equal, whichever column
    // the child is in.
    return row < 0 ? QModelIndex() : createIndex(row, 0, nullptr);
}

int VariableListModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) {
        if (flat_) return sections_.empty() ? 0 : static_cast<int>(sections_.front()->rows.size());
        return static_cast<int>(sections_.size());
    }
    // Only column 0 of a header has children. With sections of 3 and 1 rows, the root reports 2,
    // the first header 3 and any variable row 0.
    if (flat_ || parent.internalPointer() || parent.column() != 0) return 0;
    return static_cast<int>(sections_[static_cast<std::size_t>(parent.row())]->rows.size());
}

int VariableListModel::columnCount(const QModelIndex&) const { return columnCount_; }

bool VariableListModel::isHeader(const QModelIndex& index) const {
    // The flat_ test is essential: rows of the plain list have a null pointer too and would
    // otherwise pass for headers.
    return index.isValid() && !flat_ && !index.internalPointer();
}

// Gives null for headers and invalid indexes. The pointer leads into the held rows, which refresh
// may move or replace, so it must not be kept across a refresh.
const SecretMetadata* VariableListModel::secretAt(const QModelIndex& index) const {
    if (!index.isValid() || isHeader(index)) return nullptr;
    const Section* section = sectionOf(index);
    if (!section || index.row() >= static_cast<int>(section->rows.size())) return nullptr;
    return &section->rows[static_cast<std::size_t>(index.row())].secret;
}

// Returns column 0 of the first row with this id, or an invalid index when the variable is not
// shown, for example because the search filters it out.
QModelIndex VariableListModel::indexOf(const Uuid& id) const {
    for (std::size_t s = 0; s < sections_.size(); ++s) {
        const auto& rows = sections_[s]->rows;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (rows[r].secret.id != id) continue;
            return flat_ ? index(static_cast<int>(r), 0) : index(static_cast<int>(r), 0, index(static_cast<int>(s), 0));
        }
    }
    return {};
}

Qt::ItemFlags VariableListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Headers are not selectable; rows are selected by the page, never by the view.
    if (isHeader(index)) return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

QVariant VariableListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case variableColumn: return VariableListText::tr("Variable");
        case statusColumn: return VariableListText::tr("Status");
        case availabilityColumn: return VariableListText::tr("Availability");
        case dateAddedColumn: return VariableListText::tr("Date Added");
        default: return {};
    }
}

QVariant VariableListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (isHeader(index)) {
        if (index.row() >= static_cast<int>(sections_.size())) return {};
        const Section& section = *sections_[static_cast<std::size_t>(index.row())];
        // The other cells of a header still answer the header role, so a delegate can recognize
        // the row from whichever column it is painting.
        if (index.column() != variableColumn) return role == VariableRowIsHeaderRole ? QVariant(true) : QVariant();
        switch (role) {
            case VariableRowIsHeaderRole: return true;
            case Qt::DisplayRole:
            case Qt::ToolTipRole:
            case Qt::AccessibleTextRole: return text(section.title.value_or(std::string()));
            case VariableGroupSymbolRole: return text(section.symbol.value_or(std::string()));
            default: return {};
        }
    }
    // From here on the index is a variable row, in the tree or in the plain list; sectionOf hides
    // the difference.
    const Section* section = sectionOf(index);
    if (!section || index.row() >= static_cast<int>(section->rows.size())) return {};
    return variableData(section->rows[static_cast<std::size_t>(index.row())], index.column(), role);
}

QVariant VariableListModel::variableData(const Row& row, int column, int role) const {
    const SecretMetadata& secret = row.secret;
    // These roles describe the whole row and answer alike in each column; the remaining roles fall
    // through to the column switch.
    switch (role) {
        case VariableRowIsHeaderRole: return false;
        case VariableIdRole: return text(secret.id.uuidString());
        case VariableSelectedRole: return row.selected;
        case VariableActiveRole: return secret.isActive;
        case VariableValidNameRole: return EnvironmentVariableName::isValid(secret.name);
        default: break;
    }
    switch (column) {
        case variableColumn:
            switch (role) {
                case Qt::DisplayRole: return text(secret.name);
                case Qt::ToolTipRole:
                    // The warning symbol of a name that is never released says why.
                    if (const auto refused = refusedNameText(secret)) return text(*refused);
                    // A refused name takes precedence over the note. With neither, the tooltip is
                    // an empty string.
                    return secret.note ? text(*secret.note) : QString();
                case Qt::AccessibleTextRole: return VariableListText::tr("Variable: %1").arg(text(secret.name));
                case Qt::AccessibleDescriptionRole:
                    return text(variableStatusText(secret, presenter_.expirationSummary(secret)));
                case Qt::WhatsThisRole:
                    return row.selected ? VariableListText::tr("Hide variable details") : VariableListText::tr("Show variable details");
                // A missing note is an invalid QVariant, so a reader can tell it from a note that
                // is present but empty.
                case VariableNoteRole: return secret.note ? QVariant(text(*secret.note)) : QVariant();
                case VariableExpirationRole: {
                    // Worked out at each request, which is why refresh has to announce a change of
                    // the reference date itself.
                    const auto expiration = presenter_.expirationSummary(secret);
                    return expiration ? QVariant(text(expiration->text)) : QVariant();
                }
                case VariableExpirationToneRole: {
                    const auto expiration = presenter_.expirationSummary(secret);
                    // The tone travels as an int, so the receiver has to convert it back to the
                    // same enumeration.
                    return expiration ? QVariant(static_cast<int>(expiration->tone)) : QVariant();
                }
                default: return {};
            }
        case statusColumn: {
            // Whether a shell receives it at all: an active variable that none of its folders'
            // .env.warden lists says so here, where the row's colour is read, not only at the
            // end of its folders.
            const ReleaseState state = presenter_.releaseState(secret);
            // Gives the bare state, so that a reader need not compare translated words.
            if (role == VariableReleaseStateRole) return static_cast<int>(state);
            if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
                switch (state) {
                    //: Adjective: Variable release status.
                    case ReleaseState::active: return VariableListText::tr("Active");
                    //: Adjective: Variable release status.
                    case ReleaseState::inactive: return VariableListText::tr("Inactive");
                    //: Status: an active folder variable that no folder's .env.warden lists, so that no shell there receives it.
                    case ReleaseState::notListed: return VariableListText::tr("Not listed");
                    //: Status: an active folder variable whose folder was made again or replaced at its path; no shell there receives it.
                    case ReleaseState::folderReplaced: return VariableListText::tr("Replaced");
                    //: Status: an active folder variable whose chosen path leads, through a link, to the folder chosen, now at another path; no shell receives it.
                    case ReleaseState::folderMoved: return VariableListText::tr("Moved");
                    //: Status: an active folder variable whose folder is no longer at its path (moved away or deleted); no shell receives it.
                    case ReleaseState::folderGone: return VariableListText::tr("Folder gone");
                }
                return {};
            }
            // Only the states in which an active variable is not received get an explanation:
            // first the folders that are away, then those that do not list the name. Active and
            // inactive have no tooltip.
            if (role == Qt::ToolTipRole && state != ReleaseState::active && state != ReleaseState::inactive) {
                QStringList lines;
                for (const auto& sentence : presenter_.folderAwayTexts(secret)) lines << text(sentence);
                for (const auto& sentence : presenter_.selectorGapTexts(secret)) lines << text(sentence);
                return lines.join(QLatin1Char('\n'));
            }
            return {};
        }
        case availabilityColumn: {
            // A folder whose .env.warden does not list the name gets nothing from it, and one
            // that does not answer cannot be read: said on the row, at the end of its folders,
            // where eliding the middle keeps it.
            const auto mark = presenter_.selectorMark(secret);
            QString shown = text(presenter_.availability(secret));
            // Returns the mark by itself, although the displayed text also ends with it.
            if (role == VariableSelectorMarkRole) return mark ? QVariant(text(*mark)) : QVariant();
            // With a mark the tooltip puts full sentences under the availability instead of the
            // short mark. Without one it falls through and shows the availability alone.
            if (role == Qt::ToolTipRole && mark) {
                QStringList lines{shown};
                for (const auto& sentence : presenter_.unreadFolderTexts(secret)) lines << text(sentence);
                for (const auto& sentence : presenter_.selectorGapTexts(secret)) lines << text(sentence);
                return lines.join(QLatin1Char('\n'));
            }
            if (role == Qt::AccessibleTextRole) shown = VariableListText::tr("Availability: %1").arg(shown);
            // With availability "~/api" and a mark M, the cell shows "~/api · M" and the
            // accessible text reads "Availability: ~/api · M".
            if (mark) shown += QStringLiteral(" \u00B7 ") + text(*mark);
            if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) return shown;
            return {};
        }
        case dateAddedColumn:
            // The cell uses the abbreviated date, while the accessible text below has the long one
            // and names the column.
            if (role == Qt::DisplayRole) return text(abbreviatedDateTime(secret.createdAt));
            if (role == Qt::AccessibleTextRole) {
                return VariableListText::tr("Date Added: %1").arg(text(longDateTime(secret.createdAt)));
            }
            return {};
        default: return {};
    }
}

}  // namespace hushwarden
