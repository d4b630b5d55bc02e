/*
 * Carries two folder questions to a worker and back as flat byte messages. Each request starts
 * with a kind byte, which answer() uses to choose the lookup; it then packs the result for the
 * matching read function. Writer and reader share no schema, so the order of fields in each pair
 * must change together. Malformed bytes yield nullopt, while a lookup that throws still produces a
 * well-formed answer.
 */
#include "core/ipc/ToolFolderWork.h"

#include <exception>

#include "core/ipc/FolderWorker.h"
#include "core/ipc/SelectorFile.h"
#include "core/ipc/WorkerFields.h"
#include "platform/files/FolderLookup.h"

namespace hushwarden {

namespace {

// Leading bytes of two separate answers: none and found belong to the resolve answer, the other
// three to the listing answer. That is why 0 and 1 occur twice.
constexpr std::uint8_t none = 0;
constexpr std::uint8_t found = 1;
constexpr std::uint8_t unknown = 0;
constexpr std::uint8_t lists = 1;
constexpr std::uint8_t lacks = 2;

}  // namespace

bool ToolFolderWork::leadsIntoProcessOwnView(std::string_view typed, std::string_view homeDirectory) {
    std::string expanded(typed);
    // With home "/home/ana", "~/src" becomes "/home/ana/src". "~bob" is left as typed and then
    // fails the absolute-path test below.
    if (typed == "~" || typed.starts_with("~/")) expanded = std::string(homeDirectory) + std::string(typed.substr(1));
    if (!expanded.starts_with('/')) return false;
    return FolderLookup::leadsIntoProcessOwnView(standardizedPath(expanded));
}

std::vector<unsigned char> ToolFolderWork::resolveRequest(std::string_view typed, std::string_view homeDirectory) {
    return WorkerFieldWriter{static_cast<unsigned char>(Kind::resolveFolder)}.text(typed).text(homeDirectory).plain();
}

std::optional<ToolFolderWork::Resolved> ToolFolderWork::readResolveAnswer(std::span<const unsigned char> bytes) {
    WorkerFieldReader in(bytes, FolderWorker::maximumText);
    const std::uint64_t tag = in.number(1);
    const std::uint64_t processOwnView = in.number(1);
    // The flag must be exactly 0 or 1; a 2 rejects the answer rather than counting as true.
    if (in.failed() || processOwnView > 1) return std::nullopt;
    Resolved resolved{std::nullopt, processOwnView == 1};
    if (tag == found) {
        ScopedDirectory folder = in.directory();
        // Only an absolute path is a resolved folder.
        if (!folder.canonicalPath.starts_with('/')) return std::nullopt;
        resolved.folder = std::move(folder);
    } else if (tag != none) {
        return std::nullopt;
    }
    if (!in.whole()) return std::nullopt;
    return resolved;
}

std::vector<unsigned char> ToolFolderWork::listsRequest(std::string_view name, const ScopedDirectory& folder) {
    return WorkerFieldWriter{static_cast<unsigned char>(Kind::selectorLists)}.text(name).directory(folder).plain();
}

std::optional<ToolFolderWork::Listing> ToolFolderWork::readListsAnswer(std::span<const unsigned char> bytes) {
    // An empty span stops here, so bytes[0] below always exists.
    if (bytes.size() != 1) return std::nullopt;
    switch (bytes[0]) {
    case unknown: return Listing::unknown;
    case lists: return Listing::lists;
    case lacks: return Listing::lacks;
    default: return std::nullopt;
    }
}

std::optional<SecretBytes> ToolFolderWork::answer(std::span<const unsigned char> request) {
    WorkerFieldReader in(request, FolderWorker::maximumText);
    const std::uint64_t kind = in.number(1);
    if (kind == static_cast<std::uint8_t>(Kind::resolveFolder)) {
        const std::string typed = in.text();
        const std::string home = in.text();
        if (!in.whole()) return std::nullopt;
        std::optional<ScopedDirectory> folder;
        bool processOwnView = false;
        try {
            folder = ScopedDirectory::resolvingUserPath(typed, home);
        } catch (const std::exception&) {
            folder.reset();
        }
        // Kept apart from the resolving above, so a path that could not be resolved can still be
        // reported as a process's own view: the answer is then the bytes 0, 1.
        try {
            processOwnView = leadsIntoProcessOwnView(typed, home);
        } catch (const std::exception&) {
            processOwnView = false;
        }
        // The directory follows the two flag bytes only after found, the one case in which
        // readResolveAnswer reads it.
        WorkerFieldWriter out{folder ? found : none, static_cast<unsigned char>(processOwnView ? 1 : 0)};
        if (folder) out.directory(*folder);
        return SecretBytes::copyOf(out.plain());
    }
    if (kind == static_cast<std::uint8_t>(Kind::selectorLists)) {
        const std::string name = in.text();
        const ScopedDirectory folder = in.directory();
        if (!in.whole()) return std::nullopt;
        std::optional<bool> listed;
        try {
            listed = SelectorFile::folderLists(folder.canonicalPath, folder.deviceID, folder.inode, name);
        } catch (const std::exception&) {
            // A failed look is sent as unknown, so it cannot be mistaken for a file that lacks the
            // name.
            listed.reset();
        }
        const unsigned char out = !listed ? unknown : (*listed ? lists : lacks);
        return SecretBytes::copyOf(std::vector<unsigned char>{out});
    }
    return std::nullopt;
}

}  // namespace hushwarden
