#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/folders/WardenSelectorEditor.h"
#include "core/model/VariableRecords.h"

// What the folder-setup panel shows for each folder of a newly saved folder-limited
// variable, and every text, symbol and size derived from that list. No Qt: the panel's
// presenter and its widget both read these rules.
namespace hushwarden {

enum class SelectorAssistanceIssue {
    unsafeDirectory,
    unsafeDirectoryPermissions,
    unsafeSelector,
    unsafeSelectorPermissions,
    unsupportedSelectorMetadata,
    changed,
    capacityExceeded,
    cleanupFailed,
    // The folder did not answer within its bound (a share that stopped answering).
    notResponding,
    // No look into the folder was made: no process could be started to make it, or as many
    // looks wait in shares that stopped answering as are kept.
    lookNotStarted,
    tooManyLooksWaiting,
    // The process that looked ended or sent no usable answer.
    lookBroken,
    unknown,
};

std::string message(SelectorAssistanceIssue issue);
SelectorAssistanceIssue issueFor(WardenSelectorEditorError::Code code) noexcept;

enum class SelectorTint { accent, warning, success };

struct SelectorAssistanceItem {
    struct Ready {
        WardenSelectorEditor::ProposedAction action;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Refused {
        SelectorAssistanceIssue issue;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    struct NeedsReview {
        SelectorAssistanceIssue issue;
        friend bool operator==(const NeedsReview&, const NeedsReview&) = default;
    };
    struct AlreadyPresent {
        friend bool operator==(const AlreadyPresent&, const AlreadyPresent&) = default;
    };
    struct Created {
        friend bool operator==(const Created&, const Created&) = default;
    };
    struct Updated {
        friend bool operator==(const Updated&, const Updated&) = default;
    };
    using State = std::variant<Ready, Refused, NeedsReview, AlreadyPresent, Created, Updated>;

    ScopedDirectory directory;
    std::optional<WardenSelectorEditor::Proposal> proposal;  // only while ready
    State state = AlreadyPresent{};

    [[nodiscard]] const std::string& id() const noexcept { return directory.canonicalPath; }
    [[nodiscard]] bool isReady() const noexcept { return std::holds_alternative<Ready>(state); }
    [[nodiscard]] bool isRefused() const noexcept { return std::holds_alternative<Refused>(state); }
    [[nodiscard]] bool isSettled() const noexcept;
    [[nodiscard]] bool needsAttention() const noexcept;

    [[nodiscard]] std::string statusLabel() const;
    [[nodiscard]] std::string detail() const;
    [[nodiscard]] const char* symbol() const noexcept;
    [[nodiscard]] SelectorTint tint() const noexcept;
    // A command the user may copy to repair the folder's permissions; never run by us.
    [[nodiscard]] std::optional<std::string> repairCommand() const;
};

struct SelectorAssistanceCounts {
    std::size_t toCreate = 0;
    std::size_t toUpdate = 0;
    std::size_t ready = 0;
    std::size_t settled = 0;
    std::size_t attention = 0;
    std::size_t total = 0;
    std::size_t refused = 0;
};

// Texts and figures of the panel as a whole, derived anew from the list on every draw.
namespace SelectorAssistanceText {
SelectorAssistanceCounts counts(const std::vector<SelectorAssistanceItem>& items);
std::string title(const std::vector<SelectorAssistanceItem>& items);
std::string summary(const std::vector<SelectorAssistanceItem>& items);
const char* headingSymbol(const std::vector<SelectorAssistanceItem>& items);
SelectorTint headingTint(const std::vector<SelectorAssistanceItem>& items);
std::string applyTitle(const std::vector<SelectorAssistanceItem>& items);
int listHeight(const std::vector<SelectorAssistanceItem>& items);
int panelHeight(const std::vector<SelectorAssistanceItem>& items);
inline constexpr int panelWidth = 680;
std::string nameNotice();
std::string notNowHint();
}  // namespace SelectorAssistanceText

// The path quoted for a POSIX shell: one pair of single quotes, each inner quote as '\''.
std::string shellSingleQuoted(const std::string& text);

// True when a scalar of the text is a control or format character (Unicode Cc or Cf: C0,
// DEL, C1, bidirectional overrides and isolates, zero-width marks) or the text is not
// well-formed UTF-8: what a terminal shows could then differ from what it runs.
bool containsUnsafeCommandCharacter(const std::string& text);

// The work behind the panel. Each call blocks on the file system: run it off the UI thread.
namespace SelectorFolderWork {
// One item per folder, in the given order; never throws.
std::vector<SelectorAssistanceItem> inspect(const std::string& name, const std::vector<ScopedDirectory>& directories);
// Whether the panel has anything to show: some folder does not list the name yet.
bool offersSetup(const std::vector<SelectorAssistanceItem>& items);
// Applies every ready item one after another; never throws. Without an editor, each folder
// is written by a folder worker where a worker program is set (FolderWorkers), within
// FolderWorkers::answerBound; inspect looks at the folders the same way, side by side.
std::vector<SelectorAssistanceItem> apply(std::vector<SelectorAssistanceItem> items);
std::vector<SelectorAssistanceItem> apply(std::vector<SelectorAssistanceItem> items, const WardenSelectorEditor& editor);
// The refused items, for Check Again.
std::vector<ScopedDirectory> refusedDirectories(const std::vector<SelectorAssistanceItem>& items);
// Replaces each item that is not ready by the fresh item of the same folder, if any.
std::vector<SelectorAssistanceItem> merge(std::vector<SelectorAssistanceItem> current,
                                          const std::vector<SelectorAssistanceItem>& fresh);
}  // namespace SelectorFolderWork

}  // namespace hushwarden
