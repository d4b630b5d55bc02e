/*
 * Keeps folder setup moving between the UI and a worker pool that inspects folders and writes
 * their selector files. The presenter replaces its item list with each result, and that list
 * together with the applying and checking flags decides which buttons show and which actions may
 * start. The offers object holds one inspection at a time and passes its items to the show
 * callback once both the result and the save have arrived, in whichever order.
 */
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

// Done depends only on nothing being left to write: one refused and one already listed folder give
// zero ready items, so Done and Check Again show together.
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
    // The canonical path serves as the row's id, and an unset marker equals no path, so then every
    // row offers Copy Command.
    return copiedCommandID_ == item.directory.canonicalPath ? translate("hushwarden::FolderSetupPanel", "Copied")
                                                            : translate("hushwarden::FolderSetupPanel", "Copy Command");
}

void FolderSetupPresenter::applySelectorChanges() {
    if (!applyEnabled() || SelectorAssistanceText::counts(items_).ready == 0) return;
    isApplying_ = true;
    emit stateChanged();
    // The work captures its own copy of the items, so it reads no member while the UI goes on
    // using items_.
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
    // Leaves before isChecking_ is set, since without a run nothing would clear the flag again.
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
        // Another row may have been copied since this timer started; its marker must stay until
        // its own timer ends.
        if (copiedCommandID_ != canonicalPath) return;
        copiedCommandID_.reset();
        emit stateChanged();
    });
}

FolderSetupOffers::FolderSetupOffers(Show show, WorkerPool* fileWork, QObject* parent)
    : QObject(parent), show_(std::move(show)), fileWork_(fileWork) {}

WorkerPool& FolderSetupOffers::pool() const { return fileWork_ != nullptr ? *fileWork_ : fileWorkPool(); }

void FolderSetupOffers::expect(const std::string& name, const std::vector<ScopedDirectory>& directories) {
    inspect(name, directories, false);
}

void FolderSetupOffers::saved(const std::string& name, const std::vector<ScopedDirectory>& directories) {
    if (inspection_ && !inspection_->saved && inspection_->name == name && inspection_->directories == directories) {
        inspection_->saved = true;
        offer();
    } else {
        inspect(name, directories, true);
    }
}

void FolderSetupOffers::inspect(const std::string& name, const std::vector<ScopedDirectory>& directories,
                                bool saved) {
    // Only the latest add counts: the tool asks for one change at a time.
    inspection_ = Inspection{name, directories, std::nullopt, saved, ++generation_};
    background_.run<std::vector<SelectorAssistanceItem>>(
        pool(), [name, directories] { return SelectorFolderWork::inspect(name, directories); },
        [this, generation = generation_](std::vector<SelectorAssistanceItem> items) {
            // An older run's result is dropped: if a second add raises the generation from 1 to 2,
            // the first result still carries 1 and returns here.
            if (!inspection_ || inspection_->generation != generation) return;
            inspection_->items = std::move(items);
            offer();
        });
}

void FolderSetupOffers::offer() {
    if (!inspection_ || !inspection_->saved || !inspection_->items) return;
    // The inspection is taken out and cleared before show_ runs, so a callback that starts a new
    // one does not have it erased afterwards.
    Inspection done = std::move(*inspection_);
    inspection_.reset();
    if (SelectorFolderWork::offersSetup(*done.items)) show_(std::move(done.name), std::move(*done.items));
}

}  // namespace hushwarden
