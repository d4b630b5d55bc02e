/*
 * Carries the selector editor's look and write across a process boundary as bytes. A request
 * starts with a kind byte and goes through asked() to a folder worker, or is handled in this
 * process; answer() decodes it, runs WardenSelectorEditor and encodes a tagged reply, which the
 * matching reader turns into an Answer. Writers and readers are pairs that must agree on field
 * order and widths, so a change to one needs the same change in the other. Readers check ranges
 * and refuse leftover bytes, giving nothing rather than a partial result.
 */
#include "app/folders/SelectorEditorWork.h"

#include <exception>

#include "core/ipc/FolderWorker.h"
#include "core/ipc/WorkerFields.h"

namespace hushwarden {

namespace {

using Code = WardenSelectorEditorError::Code;
using Proposal = WardenSelectorEditor::Proposal;

// The largest field: a path, a name, or the .env.warden as seen.
constexpr std::size_t maximumField = WardenSelectorEditor::maximumBytes + FolderWorker::maximumText;

using Writer = WorkerFieldWriter;

// Every field within maximumField.
struct Reader : WorkerFieldReader {
    explicit Reader(std::span<const unsigned char> bytes) : WorkerFieldReader(bytes, maximumField) {}
};

// The count goes first, in four bytes, because readNames has no other way to know where the list
// ends: two names become the number 2 and then two text fields.
void writeNames(Writer& out, const std::vector<std::string>& names) {
    out.number(names.size(), 4);
    for (const std::string& name : names) out.text(name);
}

std::vector<std::string> readNames(Reader& in) {
    const std::uint64_t count = in.number(4);
    std::vector<std::string> names;
    // The count is checked before anything is read for it, so an oversized one costs no
    // allocation. The empty list returned here looks like a valid one; callers must test the
    // reader before using it.
    if (count > WardenSelectorEditor::maximumNames) {
        in.fail();
        return names;
    }
    // Stopping at the first failure keeps a large count with few bytes behind it from filling the
    // list with entries that were never sent.
    for (std::uint64_t i = 0; i < count && !in.failed(); ++i) names.push_back(in.text());
    return names;
}

void writeProposal(Writer& out, const Proposal& proposal) {
    out.directory(proposal.directory);
    writeNames(out, proposal.variableNames);
    out.number(static_cast<std::uint8_t>(proposal.action), 1);
    // A presence byte, 1 or 0, tells the reader whether the three snapshot fields follow.
    out.number(proposal.expected ? 1 : 0, 1);
    if (proposal.expected) {
        out.field(proposal.expected->data);
        out.identity(proposal.expected->identity);
        out.number(proposal.expected->permissions, 2);
    }
}

std::optional<Proposal> readProposal(Reader& in) {
    Proposal proposal;
    proposal.directory = in.directory();
    proposal.variableNames = readNames(in);
    const std::uint64_t action = in.number(1);
    // A bad value only marks the reader as failed; decoding runs on, and the check at the end
    // discards the whole proposal.
    if (action > static_cast<std::uint8_t>(WardenSelectorEditor::ProposedAction::update)) in.fail();
    proposal.action = static_cast<WardenSelectorEditor::ProposedAction>(action);
    const std::uint64_t expected = in.number(1);
    if (expected > 1) in.fail();
    if (expected == 1) {
        WardenSelectorEditor::ExpectedSnapshot snapshot;
        const std::span<const unsigned char> data = in.field();
        // The bytes are copied, so the proposal owns its snapshot and does not depend on the
        // buffer behind the reader's span.
        snapshot.data.assign(data.begin(), data.end());
        snapshot.identity = in.identity();
        snapshot.permissions = static_cast<std::uint16_t>(in.number(2));
        proposal.expected = std::move(snapshot);
    }
    // An update carries the file as seen, and only an update does.
    if (proposal.expected.has_value() != (proposal.action == WardenSelectorEditor::ProposedAction::update)) in.fail();
    // One test covers every field above. Bytes left over after the proposal are not looked at
    // here: each caller asks whole() for that, since only it knows whether the message should end.
    if (in.failed()) return std::nullopt;
    return proposal;
}

// The first byte of every answer. After done comes a proposal or an action, after refused one code
// byte; nothing and failed stand alone.
constexpr std::uint8_t doneTag = 0;
constexpr std::uint8_t nothingTag = 1;
constexpr std::uint8_t refusedTag = 2;
constexpr std::uint8_t failedTag = 3;

// Rethrows the stored exception to sort it by type. Only the editor's own error keeps its code;
// any other becomes the bare failed tag, so no exception text crosses to the application.
SecretBytes refusalOf(const std::exception_ptr& error) {
    Writer out;
    try {
        std::rethrow_exception(error);
    } catch (const WardenSelectorEditorError& refusal) {
        out.number(refusedTag, 1).number(static_cast<std::uint8_t>(refusal.code()), 1);
    } catch (...) {
        out.number(failedTag, 1);
    }
    return out.take();
}

// The tag and, for a refusal, its code; the rest is the caller's.
std::optional<SelectorEditorWork::Answer> readCommon(Reader& in, std::uint64_t tag) {
    SelectorEditorWork::Answer answer;
    if (tag == refusedTag) {
        const std::uint64_t code = in.number(1);
        // cleanupFailed is the last enumerator and so serves as the upper bound: codes 0 to 7
        // pass, 8 is refused. A code added after it needs this bound moved, or its refusals would
        // read as no answer.
        if (!in.whole() || code > static_cast<std::uint8_t>(Code::cleanupFailed)) return std::nullopt;
        answer.outcome = SelectorEditorWork::Outcome::refused;
        answer.code = static_cast<Code>(code);
        return answer;
    }
    if (tag == failedTag || tag == nothingTag) {
        if (!in.whole()) return std::nullopt;
        answer.outcome = tag == failedTag ? SelectorEditorWork::Outcome::failed : SelectorEditorWork::Outcome::nothingToDo;
        return answer;
    }
    // An unknown tag, such as 4, ends here. The done tag does not arrive, because both callers
    // handle it before calling.
    return std::nullopt;
}

using ReadAnswer = std::optional<SelectorEditorWork::Answer> (*)(std::span<const unsigned char>);

// A worker's reply as the editor reads it, each cause of a missing answer kept apart: the
// person can do something different about each.
SelectorEditorWork::Answer replied(const FolderWorkerClient::Answer& reply, ReadAnswer read) {
    using Outcome = SelectorEditorWork::Outcome;
    // Every outcome but answered returns at once, so the reply's bytes are read only when the
    // worker did answer.
    switch (reply.outcome) {
    case FolderWorkerClient::Outcome::answered: break;
    case FolderWorkerClient::Outcome::notAnswering: return {.outcome = Outcome::notAnswering};
    case FolderWorkerClient::Outcome::notStarted: return {.outcome = Outcome::lookNotStarted};
    case FolderWorkerClient::Outcome::broken: return {.outcome = Outcome::lookBroken};
    case FolderWorkerClient::Outcome::tooManyStuck: return {.outcome = Outcome::tooManyLooksWaiting};
    }
    return read(reply.bytes.expose()).value_or(SelectorEditorWork::Answer{.outcome = Outcome::lookBroken});
}

SelectorEditorWork::Answer asked(std::span<const unsigned char> request, const std::string& folder,
                                 std::chrono::milliseconds bound, ReadAnswer read) {
    // Without workers (tests of other parts, benches) the worker's own answer, made here: one
    // reading of what a look or a write did, wherever it ran.
    if (FolderWorkers::looksHere()) {
        // The request is encoded and decoded here too, so both routes pass through the same
        // readers. `bound` plays no part on this route, and a missing or unreadable answer becomes
        // the default Answer, whose outcome is failed, not lookBroken.
        const std::optional<SecretBytes> here = SelectorEditorWork::answer(request);
        return here ? read(here->expose()).value_or(SelectorEditorWork::Answer{}) : SelectorEditorWork::Answer{};
    }
    // The bound becomes a deadline counted from this moment, on the steady clock, so that setting
    // the system time neither shortens nor lengthens the wait.
    return replied(FolderWorkers::ask(request, folder, std::chrono::steady_clock::now() + bound), read);
}

}  // namespace

SecretBytes SelectorEditorWork::proposalRequest(const ScopedDirectory& directory, const std::vector<std::string>& names) {
    Writer out;
    out.number(static_cast<std::uint8_t>(Kind::proposal), 1);
    out.directory(directory);
    writeNames(out, names);
    return out.take();
}

SecretBytes SelectorEditorWork::applyRequest(const Proposal& proposal) {
    Writer out;
    out.number(static_cast<std::uint8_t>(Kind::apply), 1);
    writeProposal(out, proposal);
    return out.take();
}

std::optional<SelectorEditorWork::ProposalRequest> SelectorEditorWork::readProposalRequest(
    std::span<const unsigned char> bytes) {
    Reader in(bytes);
    // The kind is tested before any other field, so an apply request (35) offered here is turned
    // down on its first byte and answer() can go on to the other reader.
    if (in.number(1) != static_cast<std::uint8_t>(Kind::proposal)) return std::nullopt;
    ProposalRequest request;
    request.directory = in.directory();
    request.names = readNames(in);
    if (!in.whole()) return std::nullopt;
    return request;
}

std::optional<Proposal> SelectorEditorWork::readApplyRequest(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    if (in.number(1) != static_cast<std::uint8_t>(Kind::apply)) return std::nullopt;
    std::optional<Proposal> proposal = readProposal(in);
    // A proposal that decoded well is still refused when bytes follow it.
    if (!in.whole()) return std::nullopt;
    return proposal;
}

std::optional<SelectorEditorWork::Answer> SelectorEditorWork::readProposalAnswer(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    const std::uint64_t tag = in.number(1);
    // The tag has been consumed by now, so readCommon goes on from the byte after it.
    if (tag != doneTag) return readCommon(in, tag);
    std::optional<Proposal> proposal = readProposal(in);
    if (!proposal || !in.whole()) return std::nullopt;
    return Answer{.outcome = Outcome::done, .proposal = std::move(proposal)};
}

std::optional<SelectorEditorWork::Answer> SelectorEditorWork::readApplyAnswer(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    const std::uint64_t tag = in.number(1);
    if (tag != doneTag) return readCommon(in, tag);
    const std::uint64_t action = in.number(1);
    // A done answer to an apply is exactly two bytes, the tag and the action written; a longer
    // one, or an action beyond update, is no answer.
    if (!in.whole() || action > static_cast<std::uint8_t>(WardenSelectorEditor::ProposedAction::update)) {
        return std::nullopt;
    }
    return Answer{.outcome = Outcome::done, .action = static_cast<WardenSelectorEditor::ProposedAction>(action)};
}

SelectorEditorWork::Answer SelectorEditorWork::proposalReply(const FolderWorkerClient::Answer& reply) {
    return replied(reply, &SelectorEditorWork::readProposalAnswer);
}

// Tries the two readers in turn and runs the operation of the one that accepts. Whatever the
// operation throws becomes a refused or failed reply instead of leaving this function. Nothing is
// returned only when neither reader accepts, which tells the caller that the request is not one of
// these.
std::optional<SecretBytes> SelectorEditorWork::answer(std::span<const unsigned char> request) {
    if (const std::optional<ProposalRequest> asked = readProposalRequest(request)) {
        try {
            const std::optional<Proposal> proposal = WardenSelectorEditor::proposal(asked->directory, asked->names);
            Writer out;
            if (!proposal) return out.number(nothingTag, 1).take();
            out.number(doneTag, 1);
            writeProposal(out, *proposal);
            return out.take();
        } catch (...) {
            return refusalOf(std::current_exception());
        }
    }
    if (const std::optional<Proposal> proposal = readApplyRequest(request)) {
        try {
            const std::optional<WardenSelectorEditor::ProposedAction> done = WardenSelectorEditor().apply(*proposal);
            Writer out;
            if (!done) return out.number(nothingTag, 1).take();
            return out.number(doneTag, 1).number(static_cast<std::uint8_t>(*done), 1).take();
        } catch (...) {
            return refusalOf(std::current_exception());
        }
    }
    return std::nullopt;
}

SelectorEditorWork::Answer SelectorEditorWork::proposal(const ScopedDirectory& directory,
                                                        const std::vector<std::string>& names,
                                                        std::chrono::milliseconds bound) {
    // The temporary request lives until the end of this full expression, so the span taken from it
    // stays valid for the whole of asked(), the wait included.
    return asked(proposalRequest(directory, names).expose(), directory.canonicalPath, bound, readProposalAnswer);
}

SelectorEditorWork::Answer SelectorEditorWork::apply(const Proposal& proposal, std::chrono::milliseconds bound) {
    return asked(applyRequest(proposal).expose(), proposal.directory.canonicalPath, bound, readApplyAnswer);
}

}  // namespace hushwarden
