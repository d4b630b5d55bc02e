#include "app/folders/FolderCheckWork.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "app/folders/DotEnvImporter.h"
#include "app/folders/SelectorEditorWork.h"
#include "core/ipc/FolderWorker.h"
#include "core/ipc/WorkerFields.h"
#include "platform/process/StuckWorkers.h"

namespace hushwarden {

namespace {

using Code = DotEnvImportError::Code;

constexpr std::uint8_t taken = 0;
constexpr std::uint8_t refused = 1;
constexpr std::uint8_t unreadable = 2;
constexpr std::uint8_t none = 0;
constexpr std::uint8_t found = 1;

SecretBytes bytesOf(const std::vector<unsigned char>& out) { return SecretBytes::copyOf(out); }

// A refusal the importer says by its code alone: every one but the name it names.
bool sayableByCode(std::uint64_t code) {
    return code <= static_cast<std::uint64_t>(Code::folderNotResponding) &&
           code != static_cast<std::uint64_t>(Code::unsupportedVariableName);
}

}  // namespace

DotEnvImportError::Code FolderCheckWork::refusalOf(FolderWorkerClient::Outcome outcome) noexcept {
    switch (outcome) {
    case FolderWorkerClient::Outcome::notStarted: return Code::folderLookNotStarted;
    case FolderWorkerClient::Outcome::broken: return Code::folderLookBroken;
    case FolderWorkerClient::Outcome::tooManyStuck: return Code::tooManyFolderLooksWaiting;
    case FolderWorkerClient::Outcome::answered:
    case FolderWorkerClient::Outcome::notAnswering: break;
    }
    return Code::folderNotResponding;
}

std::vector<unsigned char> FolderCheckWork::importFolderCheckRequest(std::string_view folderPath) {
    return WorkerFieldWriter{static_cast<unsigned char>(Kind::importFolderCheck)}.text(folderPath).plain();
}

std::vector<unsigned char> FolderCheckWork::resolveRequest(std::string_view typed, std::string_view homeDirectory) {
    return WorkerFieldWriter{static_cast<unsigned char>(Kind::resolveFolder)}.text(typed).text(homeDirectory).plain();
}

std::optional<std::string> FolderCheckWork::readImportFolderCheckRequest(std::span<const unsigned char> bytes) {
    WorkerFieldReader in(bytes, FolderWorker::maximumText);
    if (in.number(1) != static_cast<std::uint8_t>(Kind::importFolderCheck)) return std::nullopt;
    std::string folder = in.text();
    if (!in.whole()) return std::nullopt;
    return folder;
}

std::optional<FolderCheckWork::ResolveRequest> FolderCheckWork::readResolveRequest(std::span<const unsigned char> bytes) {
    WorkerFieldReader in(bytes, FolderWorker::maximumText);
    if (in.number(1) != static_cast<std::uint8_t>(Kind::resolveFolder)) return std::nullopt;
    ResolveRequest request;
    request.typed = in.text();
    request.homeDirectory = in.text();
    if (!in.whole()) return std::nullopt;
    return request;
}

std::optional<FolderCheckWork::CheckAnswer> FolderCheckWork::readCheckAnswer(std::span<const unsigned char> bytes) {
    WorkerFieldReader in(bytes, FolderWorker::maximumText);
    const std::uint64_t tag = in.number(1);
    if (tag == taken || tag == unreadable) {
        if (!in.whole()) return std::nullopt;
        return CheckAnswer{tag == taken ? CheckAnswer::Verdict::taken : CheckAnswer::Verdict::unreadable};
    }
    const std::uint64_t code = in.number(1);
    if (tag != refused || !in.whole() || !sayableByCode(code)) return std::nullopt;
    return CheckAnswer{CheckAnswer::Verdict::refused, static_cast<Code>(code)};
}

std::optional<std::optional<ScopedDirectory>> FolderCheckWork::readResolveAnswer(std::span<const unsigned char> bytes) {
    WorkerFieldReader in(bytes, FolderWorker::maximumText);
    const std::uint64_t tag = in.number(1);
    if (tag == none) {
        if (!in.whole()) return std::nullopt;
        return std::optional<ScopedDirectory>();
    }
    ScopedDirectory directory = in.directory();
    // Only an absolute path is a resolved folder.
    if (tag != found || !in.whole() || !directory.canonicalPath.starts_with('/')) return std::nullopt;
    return std::optional<ScopedDirectory>(std::move(directory));
}

std::optional<SecretBytes> FolderCheckWork::answer(std::span<const unsigned char> request) {
    if (const std::optional<std::string> folder = readImportFolderCheckRequest(request)) {
        std::vector<unsigned char> out;
        try {
            DotEnvImporter::validateFolder(*folder);
            out.push_back(taken);
        } catch (const DotEnvImportError& refusal) {
            if (sayableByCode(static_cast<std::uint64_t>(refusal.code()))) {
                out = {refused, static_cast<unsigned char>(refusal.code())};
            } else {
                out.push_back(unreadable);
            }
        } catch (const std::exception&) {
            out.push_back(unreadable);
        }
        return bytesOf(out);
    }
    if (const std::optional<ResolveRequest> resolve = readResolveRequest(request)) {
        std::vector<unsigned char> out;
        try {
            const ScopedDirectory directory = ScopedDirectory::resolvingUserPath(resolve->typed, resolve->homeDirectory);
            out = WorkerFieldWriter{found}.directory(directory).plain();
        } catch (const std::exception&) {
            out = {none};
        }
        return bytesOf(out);
    }
    // Next in the workers' one chain of answers: the editor's folder setup.
    return SelectorEditorWork::answer(request);
}

void FolderCheckWork::checkImportFolder(std::string_view folderPath, const Cancellation* cancel) {
    if (FolderWorkers::looksHere()) return DotEnvImporter::validateFolder(folderPath);
    const FolderWorkerClient::Answer reply =
        FolderWorkers::ask(importFolderCheckRequest(folderPath), std::string(folderPath), cancel);
    // Never read here instead: a share that stopped answering would hold this thread for good.
    if (reply.outcome != FolderWorkerClient::Outcome::answered) throw DotEnvImportError(refusalOf(reply.outcome));
    const std::optional<CheckAnswer> checked = readCheckAnswer(reply.bytes.expose());
    if (!checked) throw DotEnvImportError(Code::folderLookBroken);
    if (checked->verdict == CheckAnswer::Verdict::unreadable) {
        throw std::runtime_error("The folder could not be checked.");
    }
    if (checked->verdict == CheckAnswer::Verdict::refused) throw DotEnvImportError(checked->code);
}

FolderCheckWork::Resolution FolderCheckWork::resolve(std::string_view typed, std::string_view homeDirectory,
                                                     std::chrono::milliseconds bound) {
    const auto here = [&]() -> Resolution {
        try {
            return {Resolution::Outcome::resolved, ScopedDirectory::resolvingUserPath(typed, homeDirectory)};
        } catch (...) {
            return {};
        }
    };
    if (FolderWorkers::looksHere()) return here();
    // Known by its home-expanded spelling: one typed "~/share" and one chosen as the home's
    // share are one folder to the workers stuck there.
    const FolderWorkerClient::Answer reply =
        FolderWorkers::ask(resolveRequest(typed, homeDirectory), StuckWorkers::folderKey(typed, homeDirectory),
                           std::chrono::steady_clock::now() + bound);
    // A look refused says its cause, and is never made here instead.
    switch (reply.outcome) {
    case FolderWorkerClient::Outcome::answered: break;
    case FolderWorkerClient::Outcome::notAnswering: return {Resolution::Outcome::notAnswering, {}};
    case FolderWorkerClient::Outcome::notStarted: return {Resolution::Outcome::lookNotStarted, {}};
    case FolderWorkerClient::Outcome::broken: return {Resolution::Outcome::lookBroken, {}};
    case FolderWorkerClient::Outcome::tooManyStuck: return {Resolution::Outcome::tooManyLooksWaiting, {}};
    }
    std::optional<std::optional<ScopedDirectory>> resolved = readResolveAnswer(reply.bytes.expose());
    if (!resolved) return {Resolution::Outcome::lookBroken, {}};
    if (!*resolved) return {};
    return {Resolution::Outcome::resolved, std::move(**resolved)};
}

}  // namespace hushwarden
