#include "app/editor/FolderSetupPresenter.h"

#include <QTimer>

#include <algorithm>

#include "app/editor/AddSecretPresenter.h"
#include "app/translations/Translate.h"
#include "app/work/WorkerPool.h"

namespace hushwarden {

FolderSetupPresenter::FolderSetupPresenter(std::string variableName, std::vector<SelectorAssistanceItem> items,
                                           WorkerPool* fileWork, QObject* parent)
    : QObject(parent), name_(std::move(variableName)), items_(std::move(items)), fileWork_(fileWork) {}

WorkerPool& FolderSetupPresenter::pool() const { return fileWork_ != nullptr ? *fileWork_ : fileWorkPool(); }

bool FolderSetupPresenter::showsCheckAgain() const { return SelectorAssistanceText::counts(items_).refused > 0; }

bool FolderSetupPresenter::showsDone() const { return SelectorAssistanceText::counts(items_).ready == 0; }

std::string FolderSetupPresenter::applyTitle() const {
    return isApplying_ ? translate("hushwarden::FolderSetupPanel", "Setting Up…")
                       : SelectorAssistanceText::applyTitle(items_);
}

std::string FolderSetupPresenter::checkAgainTitle() const {
    return isChecking_ ? translate("hushwarden::FolderSetupPanel", "Checking…")
                       : translate("hushwarden::FolderSetupPanel", "Check Again");
}

std::string FolderSetupPresenter::copyButtonTitle(const SelectorAssistanceItem& item) const {
    return copiedCommandID_ == item.directory.canonicalPath ? translate("hushwarden::FolderSetupPanel", "Copied")
                                                            : translate("hushwarden::FolderSetupPanel", "Copy Command");
}

void FolderSetupPresenter::applySelectorChanges() {
    if (!applyEnabled() || SelectorAssistanceText::counts(items_).ready == 0) return;
    isApplying_ = true;
    emit stateChanged();
    background_.run<std::vector<SelectorAssistanceItem>>(
        pool(), [items = items_] { return SelectorFolderWork::apply(items); },
        [this](std::vector<SelectorAssistanceItem> applied) {
            items_ = std::move(applied);
            isApplying_ = false;
            emit stateChanged();
            emit focusHeadingRequested();
        });
}

void FolderSetupPresenter::recheckSelectorFolders() {
    if (!checkAgainEnabled()) return;
    std::vector<ScopedDirectory> refused = SelectorFolderWork::refusedDirectories(items_);
    if (refused.empty()) return;
    isChecking_ = true;
    emit stateChanged();
    background_.run<std::vector<SelectorAssistanceItem>>(
        pool(), [name = name_, refused] { return SelectorFolderWork::inspect(name, refused); },
        [this, taken = items_](std::vector<SelectorAssistanceItem> fresh) {
            items_ = SelectorFolderWork::merge(taken, fresh);
            isChecking_ = false;
            emit stateChanged();
            emit focusHeadingRequested();
        });
}

void FolderSetupPresenter::commandCopied(const std::string& canonicalPath) {
    copiedCommandID_ = canonicalPath;
    emit stateChanged();
    QTimer::singleShot(copiedMarkerDuration_, this, [this, canonicalPath] {
        if (copiedCommandID_ != canonicalPath) return;
        copiedCommandID_.reset();
        emit stateChanged();
    });
}

}  // namespace hushwarden
