#pragma once

#include <functional>
#include <optional>

#include <QWidget>

#include "app/pages/ActivityPresentation.h"
#include "app/pages/PageModels.h"
#include "app/services/AppAppearance.h"

class QListView;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QActionGroup;

namespace hushwarden {

class PlainLabel;
class StatusBand;
class SymbolView;
class ActivityListModel;

// The activity page: the encrypted history in its six states. It keeps no copy of the
// history beyond the published state it was last given; it locks the history when it is
// hidden.
class ActivityLogView : public QWidget {
public:
    ActivityLogView(ActivityPageModel& model, std::function<void(bool)> requestUnlock, ActivityGrouping grouping,
                    ActivitySorting sorting, PageContext context = PageContext::current(), QWidget* parent = nullptr);
    ~ActivityLogView() override;

    void setOrganization(ActivityGrouping grouping, ActivitySorting sorting);
    [[nodiscard]] const std::optional<Uuid>& selectedItemID() const noexcept { return selectedItemID_; }
    // A click on a row, as the list delivers it.
    void rowClicked(const Uuid& id);

protected:
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void closeDetail();
    void rebuild();
    void rebuildList();
    void rebuildDetail();

    ActivityPageModel& model_;
    std::function<void(bool)> requestUnlock_;
    ActivityGrouping grouping_;
    ActivitySorting sorting_;
    PageContext context_;
    std::optional<Uuid> selectedItemID_;
    std::optional<Uuid> scrolledTo_;

    ActivityPageState state_;
    std::vector<ActivityItem> items_;

    QStackedWidget* pages_ = nullptr;
    QWidget* statePage_ = nullptr;
    QWidget* unlockedPage_ = nullptr;
    StatusBand* strip_ = nullptr;
    SymbolView* stripSymbol_ = nullptr;
    PlainLabel* stripText_ = nullptr;
    PlainLabel* stripNotice_ = nullptr;
    QStackedWidget* listOrEmpty_ = nullptr;
    QListView* list_ = nullptr;
    ActivityListModel* listModel_ = nullptr;
    QWidget* detail_ = nullptr;
};

// The activity section: a toolbar (organize, refresh, lock) over the activity page, with
// the grouping and order remembered in the preferences.
class ActivityTab : public QWidget {
public:
    ActivityTab(ActivityPageModel& model, AppearancePreferences& preferences,
                PageContext context = PageContext::current(), QWidget* parent = nullptr);

    [[nodiscard]] ActivityGrouping grouping() const noexcept { return grouping_; }
    [[nodiscard]] ActivitySorting sorting() const noexcept { return sorting_; }
    [[nodiscard]] ActivityLogView& logView() const noexcept { return *page_; }

private:
    void updateToolbar();

    ActivityPageModel& model_;
    AppearancePreferences& preferences_;
    ActivityGrouping grouping_;
    ActivitySorting sorting_;
    ActivityLogView* page_ = nullptr;
    QToolButton* organize_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QToolButton* lock_ = nullptr;
};

}  // namespace hushwarden
