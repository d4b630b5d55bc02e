#include "app/folders/ImportFolderWork.h"

#include <exception>
#include <vector>

#include "app/folders/FolderCheckWork.h"
#include "core/ipc/FolderWorker.h"
#include "platform/base/WipingAllocator.h"

namespace hushwarden {

namespace {

using Bytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;
using Code = DotEnvImportError::Code;

// The longest text field: a path, a name or a refusal's sentence.
constexpr std::size_t maximumText = 1024U * 1024U;
constexpr std::uint8_t done = 0;
constexpr std::uint8_t refused = 1;

class Writer {
public:
    Writer& number(std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) bytes_.push_back(static_cast<unsigned char>(value >> (8 * i)));
        return *this;
    }
    Writer& text(std::span<const unsigned char> value) {
        number(value.size(), 4);
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    Writer& text(std::string_view value) {
        return text(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(value.data()), value.size()));
    }
    [[nodiscard]] SecretBytes take() const { return SecretBytes::copyOf(std::span(bytes_.data(), bytes_.size())); }

private:
    Bytes bytes_;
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
        if (failed_ || length > maximumText || bytes_.size() < length) return failed_ = true, std::span<const unsigned char>();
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

void writePlan(Writer& out, const DotEnvImportPlan& plan) {
    for (const std::uint8_t byte : plan.id.bytes()) out.number(byte, 1);
    out.text(plan.directory.canonicalPath).number(plan.directory.deviceID, 8).number(plan.directory.inode, 8);
    out.number(plan.sources.size(), 4);
    for (const dotenvfolder::SourceSnapshot& source : plan.sources) {
        out.text(source.name);
        writeIdentity(out, source.identity);
    }
    out.number(plan.variables.size(), 4);
    for (const DotEnvImportVariable& variable : plan.variables) {
        out.text(variable.name).text(variable.value.expose()).text(variable.sourceFileName);
    }
}

std::optional<DotEnvImportPlan> readPlan(Reader& in) {
    DotEnvImportPlan plan;
    Uuid::Bytes id{};
    for (std::uint8_t& byte : id) byte = static_cast<std::uint8_t>(in.number(1));
    plan.id = Uuid(id);
    plan.directory.canonicalPath = in.text();
    plan.directory.deviceID = in.number(8);
    plan.directory.inode = in.number(8);
    const std::uint64_t sources = in.number(4);
    for (std::uint64_t i = 0; i < sources && !in.failed(); ++i) {
        dotenvfolder::SourceSnapshot source;
        source.name = in.text();
        source.identity = readIdentity(in);
        plan.sources.push_back(std::move(source));
    }
    const std::uint64_t variables = in.number(4);
    if (variables > DotEnvImportPlan::maximumVariables) return std::nullopt;
    for (std::uint64_t i = 0; i < variables && !in.failed(); ++i) {
        DotEnvImportVariable variable;
        variable.name = in.text();
        variable.value = SecretBytes::copyOf(in.field());
        variable.sourceFileName = in.text();
        plan.variables.push_back(std::move(variable));
    }
    if (in.failed()) return std::nullopt;
    return plan;
}

// The request's plan, whole, or nothing.
std::optional<DotEnvImportPlan> planOf(Reader& in) {
    std::optional<DotEnvImportPlan> plan = readPlan(in);
    if (!in.whole()) return std::nullopt;
    return plan;
}

SecretBytes withKind(ImportFolderWork::Kind kind, const DotEnvImportPlan& plan) {
    Writer out;
    out.number(static_cast<std::uint8_t>(kind), 1);
    writePlan(out, plan);
    return out.take();
}

SecretBytes refusal(std::string_view sentence) {
    Writer out;
    out.number(refused, 1).text(sentence);
    return out.take();
}

SecretBytes refusalCode(Code code) {
    Writer out;
    out.number(refused, 1).number(static_cast<std::uint64_t>(code), 1);
    return out.take();
}

SecretBytes accepted() {
    Writer out;
    out.number(done, 1);
    return out.take();
}

}  // namespace

SecretBytes ImportFolderWork::planRequest(std::string_view folderPath, std::string_view homeDirectory) {
    Writer out;
    out.number(static_cast<std::uint8_t>(Kind::plan), 1).text(folderPath).text(homeDirectory);
    return out.take();
}

SecretBytes ImportFolderWork::revalidateRequest(const DotEnvImportPlan& plan) { return withKind(Kind::revalidate, plan); }

SecretBytes ImportFolderWork::cleanUpRequest(const DotEnvImportPlan& plan) { return withKind(Kind::cleanUp, plan); }

SecretBytes ImportFolderWork::encodePlan(const DotEnvImportPlan& plan) {
    Writer out;
    writePlan(out, plan);
    return out.take();
}

std::optional<DotEnvImportPlan> ImportFolderWork::decodePlan(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    return planOf(in);
}

std::optional<ImportFolderWork::PlanAnswer> ImportFolderWork::readPlanAnswer(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    const std::uint64_t tag = in.number(1);
    if (tag == refused) {
        std::string failure = in.text();
        if (!in.whole()) return std::nullopt;
        return PlanAnswer{std::nullopt, std::move(failure)};
    }
    if (tag != done) return std::nullopt;
    std::optional<DotEnvImportPlan> plan = planOf(in);
    if (!plan) return std::nullopt;
    return PlanAnswer{std::move(plan), {}};
}

std::optional<DotEnvImportError> ImportFolderWork::readRevalidateAnswer(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    const std::uint64_t tag = in.number(1);
    if (tag == done && in.whole()) return std::nullopt;
    const std::uint64_t code = in.number(1);
    if (tag != refused || !in.whole() || code > static_cast<std::uint64_t>(Code::folderNotResponding) ||
        code == static_cast<std::uint64_t>(Code::unsupportedVariableName)) {
        return DotEnvImportError(Code::sourceChanged);
    }
    return DotEnvImportError(static_cast<Code>(code));
}

std::optional<std::string> ImportFolderWork::readCleanUpAnswer(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    const std::uint64_t tag = in.number(1);
    if (tag == done && in.whole()) return std::nullopt;
    std::string sentence = in.text();
    if (tag != refused || !in.whole()) return std::string(DotEnvImportError(Code::cleanupIncomplete).what());
    return sentence;
}

std::optional<SecretBytes> ImportFolderWork::answer(std::span<const unsigned char> request) {
    Reader in(request);
    const std::uint64_t kind = in.number(1);
    if (kind == static_cast<std::uint8_t>(Kind::plan)) {
        const std::string folderPath = in.text();
        const std::string home = in.text();
        if (!in.whole()) return std::nullopt;
        try {
            const DotEnvImportPlan plan = DotEnvImporter::plan(folderPath, home);
            Writer out;
            out.number(done, 1);
            writePlan(out, plan);
            return out.take();
        } catch (const std::exception& error) {
            return refusal(error.what());
        }
    }
    // The workers' one chain of answers: the pickers' checks follow the import's work.
    if (kind != static_cast<std::uint8_t>(Kind::revalidate) && kind != static_cast<std::uint8_t>(Kind::cleanUp)) {
        return FolderCheckWork::answer(request);
    }
    const std::optional<DotEnvImportPlan> plan = planOf(in);
    if (!plan) return std::nullopt;
    if (kind == static_cast<std::uint8_t>(Kind::revalidate)) {
        try {
            DotEnvImporter::revalidate(*plan);
            return accepted();
        } catch (const DotEnvImportError& error) {
            return refusalCode(error.code());
        } catch (const std::exception&) {
            return refusalCode(Code::sourceChanged);
        }
    }
    try {
        const DotEnvImporter importer;
        importer.installSelector(*plan);
        (void)importer.deleteSources(*plan);
        return accepted();
    } catch (const std::exception& error) {
        return refusal(error.what());
    }
}

ImportFolderWork::PlanAnswer ImportFolderWork::plan(std::string_view folderPath, std::string_view homeDirectory,
                                                    const Cancellation* cancel) {
    if (FolderWorkers::inUse()) {
        const FolderWorkerClient::Answer reply = FolderWorkers::ask(planRequest(folderPath, homeDirectory).expose(), cancel);
        if (reply.outcome == FolderWorkerClient::Outcome::notAnswering) return {};
        if (reply.outcome == FolderWorkerClient::Outcome::answered) {
            if (std::optional<PlanAnswer> answer = readPlanAnswer(reply.bytes.expose())) return std::move(*answer);
            return {std::nullopt, DotEnvImportError(Code::unsafeDirectory).what()};
        }
        // No worker could be started (no processes left): read here, as without one.
    }
    try {
        return {DotEnvImporter::plan(folderPath, homeDirectory), {}};
    } catch (const std::exception& error) {
        return {std::nullopt, error.what()};
    }
}

void ImportFolderWork::revalidate(const DotEnvImportPlan& plan, std::chrono::milliseconds bound) {
    if (!FolderWorkers::inUse()) return DotEnvImporter::revalidate(plan);
    const FolderWorkerClient::Answer reply =
        FolderWorkers::ask(revalidateRequest(plan).expose(), std::chrono::steady_clock::now() + bound);
    if (reply.outcome == FolderWorkerClient::Outcome::notAnswering) throw DotEnvImportError(Code::folderNotResponding);
    if (reply.outcome != FolderWorkerClient::Outcome::answered) throw DotEnvImportError(Code::sourceChanged);
    if (std::optional<DotEnvImportError> refusal = readRevalidateAnswer(reply.bytes.expose())) throw *refusal;
}

std::optional<std::string> ImportFolderWork::cleanUp(const DotEnvImportPlan& plan) {
    if (!FolderWorkers::inUse()) {
        try {
            const DotEnvImporter importer;
            importer.installSelector(plan);
            (void)importer.deleteSources(plan);
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }
    const FolderWorkerClient::Answer reply = FolderWorkers::ask(cleanUpRequest(plan).expose());
    if (reply.outcome != FolderWorkerClient::Outcome::answered) {
        return std::string(DotEnvImportError(Code::cleanupIncomplete).what());
    }
    return readCleanUpAnswer(reply.bytes.expose());
}

}  // namespace hushwarden
