#pragma once

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <QAbstractItemModel>

// The lists of the pages change by a few rows at a time: a variable saved, a terminal
// approved, a new activity record. These helpers tell such a change to the views as the
// rows that went, moved, came and changed, so that a view keeps its selection, its current
// row and its scroll position, and pays only for the rows that changed.
namespace hushwarden {

// The edits that turn one keyed list into another: first the removals (row ranges, last
// first, in the list as it is then), then, when the remaining rows come in another order,
// their new order, then the insertions (row ranges of the new list, first first).
struct RowChanges {
    std::vector<std::pair<int, int>> removals;  // first and last row
    // For each remaining row in its new place, its place among the remaining rows before;
    // empty when their order stays.
    std::vector<int> survivorOrder;
    std::vector<std::pair<int, int>> insertions;  // first and last row

    [[nodiscard]] bool empty() const noexcept {
        return removals.empty() && survivorOrder.empty() && insertions.empty();
    }
};

// Keys are unique within each list.
template <class Key, class Hash = std::hash<Key>>
[[nodiscard]] RowChanges rowChanges(const std::vector<Key>& before, const std::vector<Key>& after) {
    RowChanges changes;
    const std::unordered_set<Key, Hash> afterKeys(after.begin(), after.end());
    std::unordered_map<Key, int, Hash> survivorPlace;  // key -> place among the survivors before
    std::vector<int> gone;
    for (int row = 0; row < static_cast<int>(before.size()); ++row) {
        if (afterKeys.count(before[static_cast<std::size_t>(row)])) {
            survivorPlace.emplace(before[static_cast<std::size_t>(row)], static_cast<int>(survivorPlace.size()));
        } else {
            gone.push_back(row);
        }
    }
    for (auto it = gone.rbegin(); it != gone.rend();) {
        int last = *it, first = *it;
        for (++it; it != gone.rend() && *it == first - 1; ++it) first = *it;
        changes.removals.emplace_back(first, last);
    }
    std::vector<int> order;
    order.reserve(survivorPlace.size());
    bool moved = false;
    for (int row = 0; row < static_cast<int>(after.size()); ++row) {
        const auto found = survivorPlace.find(after[static_cast<std::size_t>(row)]);
        if (found == survivorPlace.end()) {
            if (!changes.insertions.empty() && changes.insertions.back().second == row - 1) {
                changes.insertions.back().second = row;
            } else {
                changes.insertions.emplace_back(row, row);
            }
            continue;
        }
        moved = moved || found->second != static_cast<int>(order.size());
        order.push_back(found->second);
    }
    if (moved) changes.survivorOrder = std::move(order);
    return changes;
}

// An item model whose rows under one parent follow a keyed list. `syncRows` makes `rows`
// follow `next`, telling the views each removal, move, insertion and changed row; it never
// resets the model.
template <class Base = QAbstractItemModel>
class RowSyncedModel : public Base {
public:
    using Base::Base;

protected:
    // `update(held, fresh)` brings a kept row up to date and says whether it changed.
    template <class Row, class KeyOf, class Update>
    void syncRows(const QModelIndex& parent, std::vector<Row>& rows, std::vector<Row> next, KeyOf keyOf, Update update) {
        // A first fill and a clearing need no keys.
        if (rows.empty() || next.empty()) {
            if (rows.empty() && next.empty()) return;
            const bool filling = rows.empty();
            const int last = static_cast<int>(filling ? next.size() : rows.size()) - 1;
            if (filling) {
                this->beginInsertRows(parent, 0, last);
            } else {
                this->beginRemoveRows(parent, 0, last);
            }
            rows = std::move(next);
            if (filling) {
                this->endInsertRows();
            } else {
                this->endRemoveRows();
            }
            return;
        }
        using Key = std::decay_t<decltype(keyOf(rows.front()))>;
        std::vector<Key> before, after;
        before.reserve(rows.size());
        after.reserve(next.size());
        for (const Row& row : rows) before.push_back(keyOf(row));
        for (const Row& row : next) after.push_back(keyOf(row));
        const RowChanges changes = rowChanges(before, after);
        for (const auto& [first, last] : changes.removals) {
            this->beginRemoveRows(parent, first, last);
            rows.erase(rows.begin() + first, rows.begin() + last + 1);
            this->endRemoveRows();
        }
        if (!changes.survivorOrder.empty()) reorder(parent, rows, changes.survivorOrder);
        for (const auto& [first, last] : changes.insertions) {
            this->beginInsertRows(parent, first, last);
            rows.insert(rows.begin() + first, std::make_move_iterator(next.begin() + first),
                        std::make_move_iterator(next.begin() + last + 1));
            this->endInsertRows();
        }
        std::vector<bool> inserted(next.size(), false);
        for (const auto& [first, last] : changes.insertions) {
            std::fill(inserted.begin() + first, inserted.begin() + last + 1, true);
        }
        // What stayed may have changed inside: one signal per run of changed rows.
        const int columns = std::max(1, static_cast<const QAbstractItemModel*>(this)->columnCount(parent));
        int runStart = -1;
        const auto flush = [&](int end) {
            if (runStart < 0) return;
            emit this->dataChanged(this->index(runStart, 0, parent), this->index(end - 1, columns - 1, parent));
            runStart = -1;
        };
        for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
            if (inserted[static_cast<std::size_t>(row)] ||
                !update(rows[static_cast<std::size_t>(row)], next[static_cast<std::size_t>(row)])) {
                flush(row);
                continue;
            }
            if (runStart < 0) runStart = row;
        }
        flush(static_cast<int>(rows.size()));
    }

    // Moves the rows under `parent` into a new order, carrying the views' persistent
    // indexes (selection, current row) with them.
    template <class Row>
    void reorder(const QModelIndex& parent, std::vector<Row>& rows, const std::vector<int>& order) {
        const QPersistentModelIndex persistentParent(parent);
        emit this->layoutAboutToBeChanged({persistentParent}, QAbstractItemModel::VerticalSortHint);
        std::vector<int> newPlace(order.size());
        for (int place = 0; place < static_cast<int>(order.size()); ++place) {
            newPlace[static_cast<std::size_t>(order[static_cast<std::size_t>(place)])] = place;
        }
        std::vector<Row> reordered;
        reordered.reserve(rows.size());
        for (const int from : order) reordered.push_back(std::move(rows[static_cast<std::size_t>(from)]));
        rows = std::move(reordered);
        QModelIndexList from, to;
        for (const QModelIndex& held : this->persistentIndexList()) {
            if (held.parent() != parent) continue;
            from.push_back(held);
            to.push_back(this->index(newPlace[static_cast<std::size_t>(held.row())], held.column(), parent));
        }
        this->changePersistentIndexList(from, to);
        emit this->layoutChanged({persistentParent}, QAbstractItemModel::VerticalSortHint);
    }
};

}  // namespace hushwarden
