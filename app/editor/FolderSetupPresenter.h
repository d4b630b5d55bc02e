#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "app/editor/SelectorAssistance.h"
#include "app/work/BackgroundWork.h"

namespace hushwarden {

class WorkerPool;

// The folder-setup panel's state and actions: shown after a new folder-limited variable
// was saved, it sets up the folders' selector files only from an explicit apply, and
// runs every inspection and write away from the UI thread, one folder after another.
class FolderSetupPresenter final : public QObject {
    Q_OBJECT
public:
    FolderSetupPresenter(std::string variableName, std::vector<SelectorAssistanceItem> items,
                         WorkerPool* fileWork = nullptr, QObject* parent = nullptr);

    [[nodiscard]] const std::string& variableName() const noexcept { return name_; }
    // For showing paths under it as "~/...".
    [[nodiscard]] const std::string& homeDirectory() const noexcept { return home_; }
    void setHomeDirectory(std::string home) { home_ = std::move(home); }
    [[nodiscard]] const std::vector<SelectorAssistanceItem>& items() const noexcept { return items_; }
    [[nodiscard]] bool isApplying() const noexcept { return isApplying_; }
    [[nodiscard]] bool isChecking() const noexcept { return isChecking_; }
    [[nodiscard]] const std::optional<std::string>& copiedCommandID() const noexcept { return copiedCommandID_; }

    [[nodiscard]] bool showsCheckAgain() const;
    [[nodiscard]] bool checkAgainEnabled() const noexcept { return !isApplying_ && !isChecking_; }
    [[nodiscard]] bool showsDone() const;
    [[nodiscard]] bool showsNotNow() const { return !showsDone(); }
    [[nodiscard]] bool notNowEnabled() const noexcept { return !isApplying_ && !isChecking_; }
    [[nodiscard]] bool applyEnabled() const noexcept { return !isApplying_ && !isChecking_; }
    // Whether the sheet may close now (Escape, the window's close).
    [[nodiscard]] bool canDismiss() const noexcept { return !isApplying_ && !isChecking_; }
    [[nodiscard]] std::string checkAgainTitle() const;
    [[nodiscard]] std::string applyTitle() const;
    [[nodiscard]] std::string copyButtonTitle(const SelectorAssistanceItem& item) const;

    void applySelectorChanges();
    void recheckSelectorFolders();
    // Marks the row whose command the view just put on the clipboard.
    void commandCopied(const std::string& canonicalPath);
    // Only for tests that cannot wait two seconds.
    void setCopiedMarkerDuration(std::chrono::milliseconds duration) { copiedMarkerDuration_ = duration; }

signals:
    void stateChanged();
    void focusHeadingRequested();

private:
    WorkerPool& pool() const;

    std::string name_;
    std::string home_;
    std::vector<SelectorAssistanceItem> items_;
    WorkerPool* fileWork_;
    bool isApplying_ = false;
    bool isChecking_ = false;
    std::optional<std::string> copiedCommandID_;
    std::chrono::milliseconds copiedMarkerDuration_{2000};
    BackgroundWork background_;  // last: closed first, so a late result finds no half-gone presenter
};

// The folder setup after a folder-limited add saved outside the editor (asked from the
// command line). Its folders are inspected as soon as the add is asked for, while the
// person answers, so that once the variable is saved the panel is ready at once, within the
// change that brought the window forward; a variable saved without that is inspected then.
class FolderSetupOffers final : public QObject {
    Q_OBJECT
public:
    // Gets the variable's name and the panel's items when some folder lacks the name.
    using Show = std::function<void(std::string name, std::vector<SelectorAssistanceItem> items)>;

    explicit FolderSetupOffers(Show show, WorkerPool* fileWork = nullptr, QObject* parent = nullptr);

    // An add of `name` limited to `directories` was asked for.
    void expect(const std::string& name, const std::vector<ScopedDirectory>& directories);
    // That add (or another) was saved: shows the panel now, or once the inspection has ended.
    void saved(const std::string& name, const std::vector<ScopedDirectory>& directories);
    // The folders of the add asked for last are still being inspected.
    [[nodiscard]] bool isInspecting() const noexcept { return inspection_ && !inspection_->items; }

private:
    struct Inspection {
        std::string name;
        std::vector<ScopedDirectory> directories;
        std::optional<std::vector<SelectorAssistanceItem>> items;  // none while it runs
        bool saved = false;
        std::uint64_t generation = 0;
    };
    void inspect(const std::string& name, const std::vector<ScopedDirectory>& directories, bool saved);
    void offer();
    WorkerPool& pool() const;

    Show show_;
    WorkerPool* fileWork_;
    std::optional<Inspection> inspection_;
    std::uint64_t generation_ = 0;
    BackgroundWork background_;  // last: closed first
};

}  // namespace hushwarden
