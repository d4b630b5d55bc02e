#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include "app/editor/SecretTextBuffer.h"
#include "app/editor/SelectorAssistance.h"
#include "app/editor/VariableEditorModel.h"
#include "app/work/BackgroundWork.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/VariableRecords.h"

namespace hushwarden {

class WorkerPool;

// The keyboard-focus targets of the editor.
enum class FocusedField { name, value };

// Where the variable is released.
enum class Availability { global, selectedFolders };
std::string title(Availability availability);

// What the view needs from outside: the user's home folder for "~" paths, the clock for
// the expiration checks, and the pool that runs file-system work away from the UI thread.
struct EditorEnvironment {
    std::string homeDirectory;
    std::function<Date()> now = [] { return Date::now(); };
    WorkerPool* fileWork = nullptr;  // nullptr: the application's fileWorkPool()
};

// One typed folder row; resolved off the UI thread, so it may be pending.
struct FolderPathRow {
    // notResponding: the folder did not answer within its bound (a share that stopped answering).
    // The look* ones: it was not looked into at all (FolderCheckWork::Resolution), by why not.
    enum class Resolution { empty, pending, resolved, failed, notResponding, lookNotStarted, lookBroken, tooManyLooksWaiting };
    std::uint64_t id = 0;
    std::string text;
    Resolution resolution = Resolution::empty;
    std::optional<ScopedDirectory> directory;
    std::uint64_t generation = 0;
    std::uint64_t startedGeneration = 0;  // the text whose resolution runs or ran

    // "Resolves to ~/x" or the red refusal; nothing for an empty or pending row.
    [[nodiscard]] std::optional<std::string> resolutionLine(const std::string& homeDirectory) const;
    // Whether the line is a refusal.
    [[nodiscard]] bool refused() const noexcept;
};

struct NameGuidanceRow {
    enum class Tone { none, unusual, invalid };
    Tone tone = Tone::none;
    std::string text;
    std::optional<std::string> recommendedName;
};

// The rules, texts and enabled states of the add and edit sheet, and its save flow.
// Lives on the UI thread; emits stateChanged() after every change the view must redraw.
class AddSecretPresenter final : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t maximumFolderRows = ScopedDirectory::maximumDirectoryCount;

    AddSecretPresenter(VariableEditorModel& model, std::optional<SecretMetadata> secret, EditorEnvironment environment,
                       QObject* parent = nullptr);
    ~AddSecretPresenter() override;

    // Inputs.
    [[nodiscard]] bool isEditing() const noexcept { return secret_.has_value(); }
    [[nodiscard]] const std::optional<SecretMetadata>& secret() const noexcept { return secret_; }
    [[nodiscard]] bool isDevelopmentPreviewAddition() const noexcept { return developmentPreviewAddition_; }
    [[nodiscard]] const std::string& homeDirectory() const noexcept { return environment_.homeDirectory; }

    // Form state.
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] const std::string& note() const noexcept { return note_; }
    [[nodiscard]] SecretTextBuffer& value() noexcept { return value_; }
    [[nodiscard]] Availability availability() const noexcept { return availability_; }
    [[nodiscard]] const std::vector<FolderPathRow>& pathRows() const noexcept { return rows_; }
    [[nodiscard]] bool hasExpiration() const noexcept { return hasExpiration_; }
    [[nodiscard]] Date expirationDate() const noexcept { return expirationDate_; }
    [[nodiscard]] bool isSaving() const noexcept { return isSaving_; }
    [[nodiscard]] bool showingUnusualNameConfirmation() const noexcept { return showingUnusualName_; }
    [[nodiscard]] bool showingBroadeningConfirmation() const noexcept { return showingBroadening_; }
    [[nodiscard]] const std::optional<std::string>& folderImportError() const noexcept { return folderImportError_; }
    [[nodiscard]] FocusedField initialFocus() const noexcept { return isEditing() ? FocusedField::value : FocusedField::name; }

    void setName(const std::string& name);
    void setNote(const std::string& note);
    // The value field edited the buffer.
    void valueEdited();
    void setAvailability(Availability availability);
    void setPathText(std::size_t index, const std::string& text);
    void addPathRow();
    void removePathRow(std::size_t index);
    void setHasExpiration(bool on);
    void setExpirationDate(Date date);

    // The folder chooser's result: a chosen path, or nothing when the user cancelled.
    [[nodiscard]] bool canChooseFolder() const noexcept;
    void handleFolderChosen(const std::optional<std::string>& path);
    void dismissFolderImportError();

    // Derived values.
    [[nodiscard]] std::optional<SecretAccessPolicy> requestedAccessPolicy() const;
    [[nodiscard]] std::optional<std::string> savedNote() const;
    [[nodiscard]] std::optional<Date> requestedExpiration() const;
    [[nodiscard]] bool hasActiveNameConflict() const;
    [[nodiscard]] bool hasEditChanges() const;
    [[nodiscard]] bool canSave() const;
    [[nodiscard]] bool needsUnusualNameConfirmation() const;
    [[nodiscard]] bool needsBroadeningConfirmation() const;
    [[nodiscard]] bool expirationIsInPast() const;
    [[nodiscard]] bool pathResolutionsPending() const;
    [[nodiscard]] NameGuidanceRow nameGuidance() const;

    // Texts chosen by state.
    [[nodiscard]] std::string titleText() const;
    [[nodiscard]] std::string valueLabel() const;
    [[nodiscard]] std::string broadeningMessage() const;
    [[nodiscard]] std::optional<std::string> unusualNameUseButton() const;
    [[nodiscard]] std::string unusualNameKeepButton() const;
    [[nodiscard]] std::string folderLimitCaption() const;
    [[nodiscard]] bool folderLimitReached() const noexcept { return rows_.size() >= maximumFolderRows; }

    // Save flow.
    void requestSave();
    void confirmUnusualName();
    void cancelUnusualName();
    void useRecommendedName(const std::string& recommendation);
    void approveBroadening() { showingBroadening_ = false; save(); }
    void cancelBroadening();
    void save();

    // After a folder-limited add: the folders still to set up, once the save found some.
    [[nodiscard]] const std::optional<std::vector<SelectorAssistanceItem>>& selectorAssistance() const noexcept {
        return selectorAssistance_;
    }

signals:
    void stateChanged();
    void dismissRequested();
    // The save turned the sheet into the folder-setup panel.
    void selectorAssistanceStarted();

private:
    // The names other variables hold active: a suggestion among them would only be refused.
    [[nodiscard]] std::vector<std::string> namesActiveElsewhere() const;
    void changed();
    void markForResolution(FolderPathRow& row);
    void startResolution(FolderPathRow& row);
    void startPendingResolutions();
    void finishSave(bool saved, std::optional<SecretAccessPolicy> policy, bool offersFolderSetup);
    WorkerPool& pool() const;

    VariableEditorModel& model_;
    std::optional<SecretMetadata> secret_;
    EditorEnvironment environment_;
    bool developmentPreviewAddition_ = false;

    std::string name_;
    std::string note_;
    SecretTextBuffer value_;
    Availability availability_ = Availability::global;
    std::vector<FolderPathRow> rows_;
    std::uint64_t nextRowID_ = 1;
    std::uint64_t nextGeneration_ = 1;
    bool hasExpiration_ = false;
    Date expirationDate_;
    bool isSaving_ = false;
    bool showingBroadening_ = false;
    bool showingUnusualName_ = false;
    bool hasConfirmedUnusualName_ = false;
    std::optional<std::string> folderImportError_;
    std::uint64_t folderChoiceGeneration_ = 0;
    std::optional<std::vector<SelectorAssistanceItem>> selectorAssistance_;
    QTimer typingPause_;
    BackgroundWork background_;  // last: closed first, so a late result finds no half-gone presenter
};

}  // namespace hushwarden
