#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/folders/WardenSelectorEditor.h"
#include "core/ipc/FolderWorker.h"
#include "platform/base/SecretBytes.h"

namespace hushwarden {

// The editor's folder setup as requests to a folder worker (FolderWorker) and their answers:
// the look at a folder's .env.warden (WardenSelectorEditor::proposal) and the write of the
// names into it (apply). A .env.warden holds names, never values.
class SelectorEditorWork final {
public:
    SelectorEditorWork() = delete;

    enum class Kind : std::uint8_t { proposal = 34, apply = 35 };

    // What became of one request.
    enum class Outcome : std::uint8_t {
        // proposal: `proposal` says what would change; apply: `action` says what was written.
        done,
        // proposal: every name is listed already; apply: nothing needed writing.
        nothingToDo,
        // The editor refused (`code`).
        refused,
        // The folder did not answer within the bound (a share that stopped answering). For an
        // apply, the file may or may not have been written.
        notAnswering,
        // Another failure, said with no detail.
        failed,
        // The look or the write was refused before it was made, for one of these causes: no
        // process could be started to make it, or as many looks wait in shares that stopped
        // answering as are kept.
        lookNotStarted,
        tooManyLooksWaiting,
        // The process making it ended, or sent what is not an answer. For an apply, the file
        // may or may not have been written.
        lookBroken,
    };
    struct Answer {
        Outcome outcome = Outcome::failed;
        WardenSelectorEditorError::Code code = WardenSelectorEditorError::Code::unsafeDirectory;
        std::optional<WardenSelectorEditor::Proposal> proposal = {};
        std::optional<WardenSelectorEditor::ProposedAction> action = {};
    };

    [[nodiscard]] static SecretBytes proposalRequest(const ScopedDirectory& directory,
                                                     const std::vector<std::string>& names);
    [[nodiscard]] static SecretBytes applyRequest(const WardenSelectorEditor::Proposal& proposal);
    // The worker's readers of the two requests; nothing for bytes that are no such request, whole.
    struct ProposalRequest {
        ScopedDirectory directory;
        std::vector<std::string> names;
    };
    [[nodiscard]] static std::optional<ProposalRequest> readProposalRequest(std::span<const unsigned char> bytes);
    [[nodiscard]] static std::optional<WardenSelectorEditor::Proposal> readApplyRequest(std::span<const unsigned char> bytes);
    // The application's readers of the answers; nothing for bytes that are no such answer.
    [[nodiscard]] static std::optional<Answer> readProposalAnswer(std::span<const unsigned char> bytes);
    [[nodiscard]] static std::optional<Answer> readApplyAnswer(std::span<const unsigned char> bytes);
    // A folder worker's reply to a proposal request as the editor reads it: the worker's
    // answer, or the cause it did not come for (bytes that are no answer: lookBroken).
    [[nodiscard]] static Answer proposalReply(const FolderWorkerClient::Answer& reply);

    // The worker's answer to one of these requests; nothing for bytes that are none.
    [[nodiscard]] static std::optional<SecretBytes> answer(std::span<const unsigned char> request);

    // As the editor asks them: of the folder workers where a worker program is set
    // (FolderWorkers), each within `bound`, else in this process with the system's editor.
    [[nodiscard]] static Answer proposal(const ScopedDirectory& directory, const std::vector<std::string>& names,
                                         std::chrono::milliseconds bound);
    [[nodiscard]] static Answer apply(const WardenSelectorEditor::Proposal& proposal, std::chrono::milliseconds bound);
};

}  // namespace hushwarden
