#include "app/folders/SelectorEditorWork.h"

#include <exception>

#include "core/ipc/FolderWorker.h"

namespace hushwarden {

namespace {

using Code = WardenSelectorEditorError::Code;
using Proposal = WardenSelectorEditor::Proposal;

// The largest field: a path, a name, or the .env.warden as seen.
constexpr std::size_t maximumField = WardenSelectorEditor::maximumBytes + FolderWorker::maximumText;

class Writer {
public:
    Writer& number(std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) bytes_.push_back(static_cast<unsigned char>(value >> (8 * i)));
        return *this;
    }
    Writer& field(std::span<const unsigned char> value) {
        number(value.size(), 4);
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    Writer& text(std::string_view value) {
        return field(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(value.data()), value.size()));
    }
    [[nodiscard]] SecretBytes take() const { return SecretBytes::copyOf(bytes_); }

private:
    std::vector<unsigned char> bytes_;
};

// Fields in order; once one is short or too long every later one reads empty and whole() is false.
class Reader {
public:
    explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}
    std::uint64_t number(std::size_t width) {
        if (failed_ || bytes_.size() < width) return failed_ = true, 0;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes_[i]) << (8 * i);
        bytes_ = bytes_.subspan(width);
        return value;
    }
    std::span<const unsigned char> field() {
        const std::uint64_t length = number(4);
        if (failed_ || length > maximumField || bytes_.size() < length) return failed_ = true, std::span<const unsigned char>();
        const std::span<const unsigned char> value = bytes_.first(static_cast<std::size_t>(length));
        bytes_ = bytes_.subspan(static_cast<std::size_t>(length));
        return value;
    }
    std::string text() {
        const std::span<const unsigned char> value = field();
        return {reinterpret_cast<const char*>(value.data()), value.size()};
    }
    void fail() noexcept { failed_ = true; }
    [[nodiscard]] bool failed() const noexcept { return failed_; }
    [[nodiscard]] bool whole() const noexcept { return !failed_ && bytes_.empty(); }

private:
    std::span<const unsigned char> bytes_;
    bool failed_ = false;
};

void writeDirectory(Writer& out, const ScopedDirectory& directory) {
    out.text(directory.canonicalPath).number(directory.deviceID, 8).number(directory.inode, 8);
}

ScopedDirectory readDirectory(Reader& in) {
    ScopedDirectory directory;
    directory.canonicalPath = in.text();
    directory.deviceID = in.number(8);
    directory.inode = in.number(8);
    return directory;
}

void writeNames(Writer& out, const std::vector<std::string>& names) {
    out.number(names.size(), 4);
    for (const std::string& name : names) out.text(name);
}

std::vector<std::string> readNames(Reader& in) {
    const std::uint64_t count = in.number(4);
    std::vector<std::string> names;
    if (count > WardenSelectorEditor::maximumNames) {
        in.fail();
        return names;
    }
    for (std::uint64_t i = 0; i < count && !in.failed(); ++i) names.push_back(in.text());
    return names;
}

void writeIdentity(Writer& out, const FileIdentity& identity) {
    out.number(identity.device, 8).number(identity.inode, 8).number(identity.mode, 4).number(identity.owner, 4);
    out.number(identity.linkCount, 8).number(static_cast<std::uint64_t>(identity.size), 8);
    out.number(static_cast<std::uint64_t>(identity.modifiedSeconds), 8);
    out.number(static_cast<std::uint64_t>(identity.modifiedNanoseconds), 8);
    out.number(static_cast<std::uint64_t>(identity.changedSeconds), 8);
    out.number(static_cast<std::uint64_t>(identity.changedNanoseconds), 8);
    out.number(identity.contentDigest ? 1 : 0, 1);
    if (identity.contentDigest) {
        for (const unsigned char byte : *identity.contentDigest) out.number(byte, 1);
    }
}

FileIdentity readIdentity(Reader& in) {
    FileIdentity identity;
    identity.device = in.number(8);
    identity.inode = in.number(8);
    identity.mode = static_cast<std::uint32_t>(in.number(4));
    identity.owner = static_cast<std::uint32_t>(in.number(4));
    identity.linkCount = in.number(8);
    identity.size = static_cast<std::int64_t>(in.number(8));
    identity.modifiedSeconds = static_cast<std::int64_t>(in.number(8));
    identity.modifiedNanoseconds = static_cast<std::int64_t>(in.number(8));
    identity.changedSeconds = static_cast<std::int64_t>(in.number(8));
    identity.changedNanoseconds = static_cast<std::int64_t>(in.number(8));
    const std::uint64_t hasDigest = in.number(1);
    if (hasDigest > 1) in.fail();
    if (hasDigest == 1) {
        std::array<unsigned char, 32> digest{};
        for (unsigned char& byte : digest) byte = static_cast<unsigned char>(in.number(1));
        identity.contentDigest = digest;
    }
    return identity;
}

void writeProposal(Writer& out, const Proposal& proposal) {
    writeDirectory(out, proposal.directory);
    writeNames(out, proposal.variableNames);
    out.number(static_cast<std::uint8_t>(proposal.action), 1);
    out.number(proposal.expected ? 1 : 0, 1);
    if (proposal.expected) {
        out.field(proposal.expected->data);
        writeIdentity(out, proposal.expected->identity);
        out.number(proposal.expected->permissions, 2);
    }
}

std::optional<Proposal> readProposal(Reader& in) {
    Proposal proposal;
    proposal.directory = readDirectory(in);
    proposal.variableNames = readNames(in);
    const std::uint64_t action = in.number(1);
    if (action > static_cast<std::uint8_t>(WardenSelectorEditor::ProposedAction::update)) in.fail();
    proposal.action = static_cast<WardenSelectorEditor::ProposedAction>(action);
    const std::uint64_t expected = in.number(1);
    if (expected > 1) in.fail();
    if (expected == 1) {
        WardenSelectorEditor::ExpectedSnapshot snapshot;
        const std::span<const unsigned char> data = in.field();
        snapshot.data.assign(data.begin(), data.end());
        snapshot.identity = readIdentity(in);
        snapshot.permissions = static_cast<std::uint16_t>(in.number(2));
        proposal.expected = std::move(snapshot);
    }
    // An update carries the file as seen, and only an update does.
    if (proposal.expected.has_value() != (proposal.action == WardenSelectorEditor::ProposedAction::update)) in.fail();
    if (in.failed()) return std::nullopt;
    return proposal;
}

constexpr std::uint8_t doneTag = 0;
constexpr std::uint8_t nothingTag = 1;
constexpr std::uint8_t refusedTag = 2;
constexpr std::uint8_t failedTag = 3;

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
    return std::nullopt;
}

SelectorEditorWork::Answer asked(std::span<const unsigned char> request, std::chrono::milliseconds bound,
                                 std::optional<SelectorEditorWork::Answer> (*read)(std::span<const unsigned char>)) {
    const FolderWorkerClient::Answer reply = FolderWorkers::ask(request, std::chrono::steady_clock::now() + bound);
    if (reply.outcome == FolderWorkerClient::Outcome::notAnswering) return {.outcome = SelectorEditorWork::Outcome::notAnswering};
    if (reply.outcome != FolderWorkerClient::Outcome::answered) return {};
    return read(reply.bytes.expose()).value_or(SelectorEditorWork::Answer{});
}

}  // namespace

SecretBytes SelectorEditorWork::proposalRequest(const ScopedDirectory& directory, const std::vector<std::string>& names) {
    Writer out;
    out.number(static_cast<std::uint8_t>(Kind::proposal), 1);
    writeDirectory(out, directory);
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
    if (in.number(1) != static_cast<std::uint8_t>(Kind::proposal)) return std::nullopt;
    ProposalRequest request;
    request.directory = readDirectory(in);
    request.names = readNames(in);
    if (!in.whole()) return std::nullopt;
    return request;
}

std::optional<Proposal> SelectorEditorWork::readApplyRequest(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    if (in.number(1) != static_cast<std::uint8_t>(Kind::apply)) return std::nullopt;
    std::optional<Proposal> proposal = readProposal(in);
    if (!in.whole()) return std::nullopt;
    return proposal;
}

std::optional<SelectorEditorWork::Answer> SelectorEditorWork::readProposalAnswer(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    const std::uint64_t tag = in.number(1);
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
    if (!in.whole() || action > static_cast<std::uint8_t>(WardenSelectorEditor::ProposedAction::update)) {
        return std::nullopt;
    }
    return Answer{.outcome = Outcome::done, .action = static_cast<WardenSelectorEditor::ProposedAction>(action)};
}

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
    if (FolderWorkers::inUse()) return asked(proposalRequest(directory, names).expose(), bound, readProposalAnswer);
    try {
        std::optional<Proposal> proposal = WardenSelectorEditor::proposal(directory, names);
        if (!proposal) return {.outcome = Outcome::nothingToDo};
        return {.outcome = Outcome::done, .proposal = std::move(proposal)};
    } catch (const WardenSelectorEditorError& refusal) {
        return {.outcome = Outcome::refused, .code = refusal.code()};
    } catch (...) {
        return {};
    }
}

SelectorEditorWork::Answer SelectorEditorWork::apply(const Proposal& proposal, std::chrono::milliseconds bound) {
    if (FolderWorkers::inUse()) return asked(applyRequest(proposal).expose(), bound, readApplyAnswer);
    try {
        const std::optional<WardenSelectorEditor::ProposedAction> done = WardenSelectorEditor().apply(proposal);
        if (!done) return {.outcome = Outcome::nothingToDo};
        return {.outcome = Outcome::done, .action = done};
    } catch (const WardenSelectorEditorError& refusal) {
        return {.outcome = Outcome::refused, .code = refusal.code()};
    } catch (...) {
        return {};
    }
}

}  // namespace hushwarden
