#include "core/model/VariableRecords.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <sys/stat.h>

#include "core/model/CanonicalJson.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HomePath.h"
#include "core/model/HushwardenError.h"
#include "core/model/Unicode.h"
#include "platform/files/FolderLookup.h"

namespace hushwarden {

namespace {

[[noreturn]] void refuseDirectory() { throw HushwardenError(HushwardenError::Code::invalidScopedDirectory); }

bool pathIsStorable(const std::string& path) {
    return path.starts_with('/') && path.size() <= ScopedDirectory::maximumPathBytes &&
           !containsControlCharacter(path);
}

// Canonical order: NFC scalar order of the path, then device, then inode.
bool directoryPrecedes(const ScopedDirectory& a, const ScopedDirectory& b) {
    const int byPath = unicode::compareNfcScalars(a.canonicalPath, b.canonicalPath);
    if (byPath != 0) return byPath < 0;
    if (a.deviceID != b.deviceID) return a.deviceID < b.deviceID;
    return a.inode < b.inode;
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || unicode::canonicallyEquivalent(*a, *b);
}

}  // namespace

std::string standardizedPath(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t slash = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, slash - i);
        if (part.empty() || part == ".") {
            // Repeated separators and "." name the same folder.
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        i = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out.push_back('/');
        out.append(parts[k]);
    }
    if (out.empty()) out = ".";
    return out;
}

void ScopedDirectory::validateTypedPath(std::string_view typed) {
    if (typed.empty() || typed.size() > maximumPathBytes) refuseDirectory();
    if (containsControlCharacter(typed)) refuseDirectory();
    // "~user" would name another account's home: never ours to choose. Anything else
    // relative would depend on whichever folder the resolving process happens to be in.
    if (typed != "~" && !typed.starts_with("~/") && !typed.starts_with('/')) refuseDirectory();
    // "/proc/self/cwd" or "/dev/fd/3" is a different folder in every process that reads it:
    // the one that stores the variable is not the one whose folder the user meant.
    if (typed.starts_with('/') && FolderLookup::namesProcessOwnView(standardizedPath(typed))) refuseDirectory();
}

ScopedDirectory ScopedDirectory::resolvingUserPath(std::string_view typed, std::string_view homeDirectory) {
    validateTypedPath(typed);
    std::string expanded;
    if (typed == "~") {
        expanded = std::string(homeDirectory);
    } else if (typed.starts_with("~/")) {
        expanded = std::string(homeDirectory) + "/" + std::string(typed.substr(2));
    } else {
        expanded = std::string(typed);
    }
    if (!expanded.starts_with('/')) refuseDirectory();

    // ".." is removed before links are resolved, so "link/.." names the folder that holds
    // the link, as the user reads the path, not the parent of the link's target.
    const std::string standardized = standardizedPath(expanded);
    // A link on the way may lead into another process's view as well ("/proc/1234"), or
    // through it back out to a real folder ("/proc/self/cwd"), which is this process's.
    if (FolderLookup::leadsIntoProcessOwnView(standardized)) refuseDirectory();
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(standardized.c_str(), nullptr), &std::free);
    if (!resolved) refuseDirectory();

    // The identity is the folder opened under the resolved path, not a second lookup of it.
    const UniqueFd folder = FolderLookup::openFolder(resolved.get());
    struct stat status {};
    if (!folder.valid() || ::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode)) refuseDirectory();
    return ScopedDirectory(resolved.get(), static_cast<std::uint64_t>(status.st_dev),
                           static_cast<std::uint64_t>(status.st_ino));
}

std::string ScopedDirectory::id() const { return std::to_string(deviceID) + ":" + std::to_string(inode); }

bool operator==(const ScopedDirectory& a, const ScopedDirectory& b) {
    return a.deviceID == b.deviceID && a.inode == b.inode &&
           unicode::canonicallyEquivalent(a.canonicalPath, b.canonicalPath);
}

SecretAccessPolicy SecretAccessPolicy::exactDirectories(std::vector<ScopedDirectory> directories) {
    SecretAccessPolicy policy;
    policy.exact_ = true;
    policy.directories_ = std::move(directories);
    return policy;
}

std::vector<ScopedDirectory> SecretAccessPolicy::canonicalDirectories(std::vector<ScopedDirectory> directories) {
    std::stable_sort(directories.begin(), directories.end(), directoryPrecedes);
    if (directories.empty() || directories.size() > ScopedDirectory::maximumDirectoryCount) refuseDirectory();
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
    for (const auto& directory : directories) {
        if (!identities.emplace(directory.deviceID, directory.inode).second) refuseDirectory();
    }
    // Canonically equivalent paths sort next to each other, so neighbours suffice.
    for (std::size_t k = 1; k < directories.size(); ++k) {
        if (unicode::canonicallyEquivalent(directories[k - 1].canonicalPath, directories[k].canonicalPath)) {
            refuseDirectory();
        }
    }
    return directories;
}

void SecretAccessPolicy::validate() const {
    if (!exact_) return;
    if (canonicalDirectories(directories_) != directories_) refuseDirectory();
    for (const auto& directory : directories_) {
        if (!pathIsStorable(directory.canonicalPath)) refuseDirectory();
    }
}

bool operator==(const SecretAccessPolicy& a, const SecretAccessPolicy& b) {
    return a.exact_ == b.exact_ && a.directories_ == b.directories_;
}

bool operator==(const SecretMetadata& a, const SecretMetadata& b) {
    return a.id == b.id && unicode::canonicallyEquivalent(a.name, b.name) && sameOptionalText(a.note, b.note) &&
           a.createdAt == b.createdAt && a.expiresAt == b.expiresAt && a.accessPolicy == b.accessPolicy &&
           a.isActive == b.isActive && a.recordRevision == b.recordRevision && a.isLegacy == b.isLegacy;
}

std::string UserPathPresentation::abbreviatedPath(std::string_view path, std::string_view homeDirectory) {
    const std::string home = standardizedPath(homeDirectory);
    // Compared as text, not bytes: a home written decomposed (as some file systems and
    // synced folders keep names) is the same folder as a path written composed. "/"
    // composes with nothing, so only the part of the path before its separator after as
    // many separators as home holds can be home. Where that part is home as text, it is
    // the path's own spelling of home, and whether the path is under it, and how it is
    // written then, is the rule every program shares.
    const auto separators = std::count(home.begin(), home.end(), '/');
    std::size_t end = 0;
    for (std::ptrdiff_t seen = 0; end < path.size(); ++end) {
        if (path[end] != '/') continue;
        if (seen == separators) break;
        ++seen;
    }
    const std::string_view spelled = path.substr(0, end);
    if (!unicode::canonicallyEquivalent(spelled, home)) return std::string(path);
    const std::optional<std::string_view> below = HomePath::below(path, spelled);
    if (!below) return std::string(path);
    // A separator carrying a combining mark is no separator.
    if (below->size() > 1) {
        const std::size_t marked = 1 + unicode::decodeScalar(*below, 1).length;
        if (unicode::graphemeCount(below->substr(0, marked)) != 2) return std::string(path);
    }
    return HomePath::abbreviated(path, spelled);
}

nlohmann::json toJson(const ScopedDirectory& directory) {
    return nlohmann::json{
        {"canonicalPath", directory.canonicalPath},
        {"deviceID", directory.deviceID},
        {"inode", directory.inode},
    };
}

nlohmann::json toJson(const SecretAccessPolicy& policy) {
    if (policy.isGlobal()) return nlohmann::json{{"kind", "global"}};
    policy.validate();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& directory : policy.directories()) list.push_back(toJson(directory));
    return nlohmann::json{{"kind", "exactDirectories"}, {"directories", std::move(list)}};
}

nlohmann::json toJson(const SecretMetadata& record) {
    nlohmann::json json = nlohmann::json::object();
    json["id"] = record.id.uuidString();
    json["name"] = record.name;
    if (record.note) json["note"] = *record.note;
    json["createdAt"] = JsonWrite::date(record.createdAt);
    if (record.expiresAt) json["expiresAt"] = JsonWrite::date(*record.expiresAt);
    json["accessPolicy"] = toJson(record.accessPolicy);
    if (!record.isActive) json["isActive"] = false;
    json["recordRevision"] = record.recordRevision;
    return json;
}

ScopedDirectory scopedDirectoryFromJson(const nlohmann::json& json) {
    return ScopedDirectory(JsonRead::string(JsonRead::member(json, "canonicalPath")),
                           JsonRead::unsignedInteger(JsonRead::member(json, "deviceID")),
                           JsonRead::unsignedInteger(JsonRead::member(json, "inode")));
}

SecretAccessPolicy accessPolicyFromJson(const nlohmann::json& json) {
    const std::string& kind = JsonRead::string(JsonRead::member(json, "kind"));
    if (kind == "global") return SecretAccessPolicy::global();
    if (kind != "exactDirectories") throw JsonDecodeError(JsonDecodeError::Code::malformed);
    const nlohmann::json& list = JsonRead::member(json, "directories");
    if (!list.is_array()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
    // Refuse an oversized list before decoding any of it.
    if (list.size() > ScopedDirectory::maximumDirectoryCount) refuseDirectory();
    std::vector<ScopedDirectory> directories;
    directories.reserve(list.size());
    for (const auto& entry : list) directories.push_back(scopedDirectoryFromJson(entry));
    return SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories(std::move(directories)));
}

SecretMetadata secretMetadataFromJson(const nlohmann::json& json) {
    SecretMetadata record;
    record.id = JsonRead::uuid(JsonRead::member(json, "id"));
    record.name = JsonRead::string(JsonRead::member(json, "name"));
    if (const auto* note = JsonRead::presentMember(json, "note")) record.note = JsonRead::string(*note);
    record.createdAt = JsonRead::date(JsonRead::member(json, "createdAt"));
    if (const auto* expires = JsonRead::presentMember(json, "expiresAt")) record.expiresAt = JsonRead::date(*expires);
    if (const auto* policy = JsonRead::presentMember(json, "accessPolicy")) {
        record.accessPolicy = accessPolicyFromJson(*policy);
    }
    if (const auto* active = JsonRead::presentMember(json, "isActive")) record.isActive = JsonRead::boolean(*active);
    if (const auto* revision = JsonRead::presentMember(json, "recordRevision")) {
        record.recordRevision = JsonRead::unsignedInteger(*revision);
    }
    return record;
}

}  // namespace hushwarden
