/*
 * Carries the .env import's folder work between the process that asks and a folder worker, and
 * does that work on the worker's side. The asking functions encode a request, send it through
 * FolderWorkers::ask and decode the reply; answer() is the worker's end of the same exchange. A
 * request opens with one byte for its kind and an answer with done or refused, and the fields
 * after it have no names, so each reader must take them in its writer's order. Where
 * FolderWorkers::looksHere() holds, the same work runs directly in the calling process. Clean-up
 * installs the selector before it deletes the sources, and a refusal of the first step leaves the
 * second undone.
 */
#include "app/folders/ImportFolderWork.h"

#include <exception>
#include <poll.h>
#include <vector>

#include "app/folders/FolderCheckWork.h"
#include "core/ipc/FolderWorker.h"
#include "core/ipc/WorkerFields.h"
#include "platform/base/WipingAllocator.h"

namespace hushwarden {

namespace {

using Code = DotEnvImportError::Code;

// The longest text field: a path, a name or a refusal's sentence.
constexpr std::size_t maximumText = 1024U * 1024U;
// The first byte of an answer. What follows refused depends on the request: a sentence for a plan
// or a clean-up step, a one-byte code for a revalidation, so an answer can only be read by the
// function that matches its request.
constexpr std::uint8_t done = 0;
constexpr std::uint8_t refused = 1;

using Writer = WorkerFieldWriter;

// Every field within maximumText.
struct Reader : WorkerFieldReader {
    explicit Reader(std::span<const unsigned char> bytes) : WorkerFieldReader(bytes, maximumText) {}
};

// The field order here is the format readPlan expects, so the two must change together. Each list
// is preceded by its count in four bytes. The variables' values are written too, which is why
// callers hand the result on as SecretBytes.
void writePlan(Writer& out, const DotEnvImportPlan& plan) {
    for (const std::uint8_t byte : plan.id.bytes()) out.number(byte, 1);
    out.directory(plan.directory);
    out.number(plan.sources.size(), 4);
    for (const dotenvfolder::SourceSnapshot& source : plan.sources) {
        out.text(source.name);
        out.identity(source.identity);
    }
    out.number(plan.variables.size(), 4);
    for (const DotEnvImportVariable& variable : plan.variables) {
        out.text(variable.name).field(variable.value.expose()).text(variable.sourceFileName);
    }
}

// Gives nothing if a read failed or the variable count is over the limit. Bytes left over after
// the plan are not noticed here; planOf asks about those.
std::optional<DotEnvImportPlan> readPlan(Reader& in) {
    DotEnvImportPlan plan;
    Uuid::Bytes id{};
    for (std::uint8_t& byte : id) byte = static_cast<std::uint8_t>(in.number(1));
    plan.id = Uuid(id);
    plan.directory = in.directory();
    const std::uint64_t sources = in.number(4);
    // The count comes from the message, so the loop also ends at the first failed read: a count of
    // 4,000,000,000 before two entries stops soon after the second. The half-read entry this may
    // add is dropped with the whole plan below.
    for (std::uint64_t i = 0; i < sources && !in.failed(); ++i) {
        dotenvfolder::SourceSnapshot source;
        source.name = in.text();
        source.identity = in.identity();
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
    // Also reads the plan inside an answer, once readPlanAnswer has taken the tag. whole() has to
    // be asked after the last field is read.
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

// Sends the code instead of the sentence so that the asker can throw a DotEnvImportError with the
// same code. It travels in one byte, which readRevalidateAnswer checks against its range.
SecretBytes refusalCode(Code code) {
    Writer out;
    out.number(refused, 1).number(static_cast<std::uint64_t>(code), 1);
    return out.take();
}

// One clean-up step in this process: nothing, or the refusal's sentence. A share met gone is
// said in the clean-up's words: the values are stored by then.
std::optional<std::string> cleanUpStep(ImportFolderWork::Kind step, const DotEnvImportPlan& plan) {
    // Any step other than listNames is taken as the deletion, so a caller must pass one of the two
    // clean-up kinds; readCleanUpRequest lets no other through.
    const bool listing = step == ImportFolderWork::Kind::listNames;
    try {
        const DotEnvImporter importer;
        if (listing) {
            importer.installSelector(plan);
        } else {
            (void)importer.deleteSources(plan);
        }
        return std::nullopt;
    } catch (const DotEnvImportError& error) {
        // The general folder codes are put in the words of the step that met them: folderShareCut
        // becomes selectorShareCut while listing names and deletionShareCut while deleting.
        // folderNotResponding is translated the same way below, and other codes keep their own
        // sentence.
        if (error.code() == Code::folderShareCut) {
            return std::string(DotEnvImportError(listing ? Code::selectorShareCut : Code::deletionShareCut).what());
        }
        if (error.code() != Code::folderNotResponding) return std::string(error.what());
        return std::string(
            DotEnvImportError(listing ? Code::selectorNotResponding : Code::deletionNotResponding).what());
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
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

// Like a plan but without the variables' values, which neither step is sent; that is why this
// returns plain bytes and not SecretBytes. The layout therefore differs from writePlan's, and only
// readCleanUpRequest can read it.
std::vector<unsigned char> ImportFolderWork::cleanUpRequest(Kind step, const DotEnvImportPlan& plan) {
    Writer out;
    out.number(static_cast<std::uint8_t>(step), 1);
    for (const std::uint8_t byte : plan.id.bytes()) out.number(byte, 1);
    out.directory(plan.directory);
    out.number(plan.sources.size(), 4);
    for (const dotenvfolder::SourceSnapshot& source : plan.sources) out.text(source.name).identity(source.identity);
    out.number(plan.variables.size(), 4);
    for (const DotEnvImportVariable& variable : plan.variables) out.text(variable.name).text(variable.sourceFileName);
    return out.plain();
}

std::optional<ImportFolderWork::CleanUpRequest> ImportFolderWork::readCleanUpRequest(
    std::span<const unsigned char> bytes) {
    Reader in(bytes);
    const std::uint64_t step = in.number(1);
    // Checked before the cast to Kind. Nothing returned here is also how answer() learns that a
    // request is not a clean-up and passes it on.
    if (step != static_cast<std::uint8_t>(Kind::listNames) && step != static_cast<std::uint8_t>(Kind::deleteSources)) {
        return std::nullopt;
    }
    CleanUpRequest request{static_cast<Kind>(step), {}};
    DotEnvImportPlan& plan = request.plan;
    Uuid::Bytes id{};
    for (std::uint8_t& byte : id) byte = static_cast<std::uint8_t>(in.number(1));
    plan.id = Uuid(id);
    plan.directory = in.directory();
    const std::uint64_t sources = in.number(4);
    // Both counts are held to the import's limits before their loops start, so an oversized
    // request is turned down before any of that list's entries is stored.
    if (sources > dotenvfolder::maximumSourceFiles) return std::nullopt;
    for (std::uint64_t i = 0; i < sources && !in.failed(); ++i) {
        dotenvfolder::SourceSnapshot source;
        source.name = in.text();
        source.identity = in.identity();
        plan.sources.push_back(std::move(source));
    }
    const std::uint64_t variables = in.number(4);
    if (variables > DotEnvImportPlan::maximumVariables) return std::nullopt;
    for (std::uint64_t i = 0; i < variables && !in.failed(); ++i) {
        DotEnvImportVariable variable;
        variable.name = in.text();
        variable.sourceFileName = in.text();
        plan.variables.push_back(std::move(variable));
    }
    if (!in.whole()) return std::nullopt;
    return request;
}

SecretBytes ImportFolderWork::encodePlan(const DotEnvImportPlan& plan) {
    Writer out;
    writePlan(out, plan);
    return out.take();
}

std::optional<DotEnvImportPlan> ImportFolderWork::decodePlan(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    return planOf(in);
}

// Nothing means the answer could not be read, which differs from a PlanAnswer holding a failure.
// Tag 0 with a whole plan gives the plan, tag 1 with a whole sentence gives the failure, and tag 2
// gives nothing.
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

// Nothing means the plan still holds. An answer that cannot be read counts as sourceChanged, never
// as acceptance: the single byte 0 is accepted, but 0 followed by another byte fails whole() and
// ends in the refusal below.
std::optional<DotEnvImportError> ImportFolderWork::readRevalidateAnswer(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    const std::uint64_t tag = in.number(1);
    if (tag == done && in.whole()) return std::nullopt;
    const std::uint64_t code = in.number(1);
    // The range is checked before the cast to Code. A code numbered above folderNotResponding is
    // reported as sourceChanged, so a new code that revalidation should pass on must fall within
    // this limit.
    if (tag != refused || !in.whole() || code > static_cast<std::uint64_t>(Code::folderNotResponding) ||
        code == static_cast<std::uint64_t>(Code::unsupportedVariableName)) {
        return DotEnvImportError(Code::sourceChanged);
    }
    return DotEnvImportError(static_cast<Code>(code));
}

// Nothing means the step was done. As with revalidation, an unreadable answer is a refusal, here
// cleanupIncomplete.
std::optional<std::string> ImportFolderWork::readCleanUpAnswer(std::span<const unsigned char> bytes) {
    Reader in(bytes);
    const std::uint64_t tag = in.number(1);
    if (tag == done && in.whole()) return std::nullopt;
    std::string sentence = in.text();
    if (tag != refused || !in.whole()) return std::string(DotEnvImportError(Code::cleanupIncomplete).what());
    return sentence;
}

// Gives nothing for a plan or revalidation request that does not read whole. Errors thrown by the
// import's work are turned into refusal answers, so they do not leave this function.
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
    if (kind == static_cast<std::uint8_t>(Kind::revalidate)) {
        const std::optional<DotEnvImportPlan> plan = planOf(in);
        if (!plan) return std::nullopt;
        try {
            DotEnvImporter::revalidate(*plan);
            return accepted();
        } catch (const DotEnvImportError& error) {
            return refusalCode(error.code());
        } catch (const std::exception&) {
            // Such an error has no code to send, so it goes out as a changed source and the import
            // is still refused.
            return refusalCode(Code::sourceChanged);
        }
    }
    // Starts again from the request's first byte, because the reader above has already taken the
    // kind.
    const std::optional<CleanUpRequest> cleanUp = readCleanUpRequest(request);
    // The workers' one chain of answers: the pickers' checks follow the import's work.
    if (!cleanUp) return FolderCheckWork::answer(request);
    if (const std::optional<std::string> why = cleanUpStep(cleanUp->step, cleanUp->plan)) return refusal(*why);
    return accepted();
}

namespace {

// A timeout of zero makes poll return at once, and nothing is read from the descriptor, so the
// signal stays set for whoever asks next. A failed poll counts as not cancelled.
bool cancelled(const Cancellation* cancel) {
    if (cancel == nullptr) return false;
    pollfd signal{.fd = cancel->descriptor(), .events = POLLIN, .revents = 0};
    return ::poll(&signal, 1, 0) > 0;
}

}  // namespace

// Reports failures in the answer's sentence. An answer with neither plan nor sentence means the
// caller cancelled, so callers must not show it as an error.
ImportFolderWork::PlanAnswer ImportFolderWork::plan(std::string_view folderPath, std::string_view homeDirectory,
                                                    const Cancellation* cancel) {
    if (!FolderWorkers::looksHere()) {
        const FolderWorkerClient::Answer reply =
            FolderWorkers::ask(planRequest(folderPath, homeDirectory).expose(), std::string(folderPath), cancel);
        // This outcome covers both a cancelled wait and a folder that gave no answer in time, so
        // the cancellation is asked again to tell them apart.
        if (reply.outcome == FolderWorkerClient::Outcome::notAnswering) {
            // Cancelled: nothing to say. Else a worker is still stuck in that folder.
            if (cancelled(cancel)) return {};
            return {std::nullopt, DotEnvImportError(Code::folderNotResponding).what()};
        }
        if (reply.outcome == FolderWorkerClient::Outcome::answered) {
            if (std::optional<PlanAnswer> answer = readPlanAnswer(reply.bytes.expose())) return std::move(*answer);
            return {std::nullopt, DotEnvImportError(Code::planUnreadable).what()};
        }
        // Never read here instead: a share that stopped answering would hold this thread for good.
        return {std::nullopt, DotEnvImportError(FolderCheckWork::refusalOf(reply.outcome)).what()};
    }
    try {
        return {DotEnvImporter::plan(folderPath, homeDirectory), {}};
    } catch (const std::exception& error) {
        return {std::nullopt, error.what()};
    }
}

// Returns normally only if the plan still holds, and throws otherwise. The bound limits the wait
// for a worker; work done in this process does not use it.
void ImportFolderWork::revalidate(const DotEnvImportPlan& plan, std::chrono::milliseconds bound) {
    if (FolderWorkers::looksHere()) return DotEnvImporter::revalidate(plan);
    const FolderWorkerClient::Answer reply = FolderWorkers::ask(revalidateRequest(plan).expose(), plan.directory.canonicalPath,
                                                                std::chrono::steady_clock::now() + bound);
    if (reply.outcome != FolderWorkerClient::Outcome::answered) {
        throw DotEnvImportError(FolderCheckWork::refusalOf(reply.outcome));
    }
    if (std::optional<DotEnvImportError> refusal = readRevalidateAnswer(reply.bytes.expose())) throw *refusal;
}

namespace {

// A clean-up step's look that got no answer, by its cause (notAnswering is said by the step).
std::string cleanUpRefusal(FolderWorkerClient::Outcome outcome) {
    // cleanUp deals with answered and notAnswering before calling this, so the last sentence is in
    // practice the one for broken.
    switch (outcome) {
    case FolderWorkerClient::Outcome::notStarted: return DotEnvImportError(Code::cleanUpLookNotStarted).what();
    case FolderWorkerClient::Outcome::tooManyStuck: return DotEnvImportError(Code::tooManyCleanUpLooksWaiting).what();
    case FolderWorkerClient::Outcome::broken:
    case FolderWorkerClient::Outcome::answered:
    case FolderWorkerClient::Outcome::notAnswering: break;
    }
    return DotEnvImportError(Code::cleanUpLookBroken).what();
}

}  // namespace

// Nothing means both steps were done; otherwise the sentence of the first that was not. The
// sources are deleted only after the selector is installed, so a failed first step leaves them in
// place. Work done in this process does not use the bound.
std::optional<std::string> ImportFolderWork::cleanUp(const DotEnvImportPlan& plan, std::chrono::milliseconds bound) {
    if (FolderWorkers::looksHere()) {
        if (std::optional<std::string> why = cleanUpStep(Kind::listNames, plan)) return why;
        return cleanUpStep(Kind::deleteSources, plan);
    }
    // One bound for both steps: the protected-operation gate, which every release waits on,
    // is held until this returns.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The deadline is a point in time shared by both requests: with a bound of 10 s, a listing
    // that takes 7 s leaves 3 s for the deletion.
    const FolderWorkerClient::Answer listed = FolderWorkers::ask(cleanUpRequest(Kind::listNames, plan), plan.directory.canonicalPath, deadline);
    if (listed.outcome == FolderWorkerClient::Outcome::notAnswering) {
        return std::string(DotEnvImportError(Code::selectorNotResponding).what());
    }
    if (listed.outcome != FolderWorkerClient::Outcome::answered) return cleanUpRefusal(listed.outcome);
    if (std::optional<std::string> why = readCleanUpAnswer(listed.bytes.expose())) return why;
    const FolderWorkerClient::Answer deleted = FolderWorkers::ask(cleanUpRequest(Kind::deleteSources, plan), plan.directory.canonicalPath, deadline);
    // By now the names have been listed, so this sentence speaks of the deletion alone.
    if (deleted.outcome == FolderWorkerClient::Outcome::notAnswering) {
        return std::string(DotEnvImportError(Code::deletionNotResponding).what());
    }
    if (deleted.outcome != FolderWorkerClient::Outcome::answered) return cleanUpRefusal(deleted.outcome);
    return readCleanUpAnswer(deleted.bytes.expose());
}

}  // namespace hushwarden
