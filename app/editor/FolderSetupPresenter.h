#pragma once

#include <chrono>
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

}  // namespace hushwarden
