#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/Date.h"
#include "core/model/Uuid.h"

namespace hushwarden {

// One exact folder, identified by its resolved path and by device and inode, so a folder
// renamed or replaced behind the path no longer matches.
struct ScopedDirectory {
    static constexpr std::size_t maximumDirectoryCount = 32;
    static constexpr std::size_t maximumPathBytes = 4096;

    std::string canonicalPath;
    std::uint64_t deviceID = 0;
    std::uint64_t inode = 0;

    ScopedDirectory() = default;
    // Builds a value from numbers the caller already holds; checks nothing.
    ScopedDirectory(std::string path, std::uint64_t device, std::uint64_t inodeNumber)
        : canonicalPath(std::move(path)), deviceID(device), inode(inodeNumber) {}

    // Resolves what the user typed or chose ("~", "~/x" or an absolute path) on the file
    // system. Throws HushwardenError(invalidScopedDirectory).
    static ScopedDirectory resolvingUserPath(std::string_view typed, std::string_view homeDirectory);
    // What resolvingUserPath asks of the typed text before it looks at the file system: not
    // empty, at most 4096 bytes, no control character, and "~", "~/..." or an absolute path.
    // Throws HushwardenError(invalidScopedDirectory).
    static void validateTypedPath(std::string_view typed);

    // "device:inode" in decimal: the identity used in lists and for uniqueness.
    [[nodiscard]] std::string id() const;

    // Paths compare as Unicode text (canonically equivalent paths are equal).
    friend bool operator==(const ScopedDirectory& a, const ScopedDirectory& b);
};

// Global, or limited to 1 to 32 exact folders in canonical order.
class SecretAccessPolicy {
public:
    static SecretAccessPolicy global() { return SecretAccessPolicy(); }
    // Holds the list as given; validate() decides whether it may be stored.
    static SecretAccessPolicy exactDirectories(std::vector<ScopedDirectory> directories);

    [[nodiscard]] bool isGlobal() const noexcept { return !exact_; }
    // The folder list; empty for a global policy.
    [[nodiscard]] const std::vector<ScopedDirectory>& directories() const noexcept { return directories_; }

    // Sorts by NFC scalar order of the path, then device, then inode; refuses an empty list,
    // more than 32 folders, and two entries with one path or one device and inode.
    // Throws HushwardenError(invalidScopedDirectory). Paths themselves are not checked.
    static std::vector<ScopedDirectory> canonicalDirectories(std::vector<ScopedDirectory> directories);

    // Checks a policy before it is stored, encoded, sealed or recorded: the list must
    // already be canonical, and each path absolute, at most 4096 bytes and free of control
    // characters. Throws HushwardenError(invalidScopedDirectory).
    void validate() const;

    // The same case, and for folders the same list element by element in order.
    friend bool operator==(const SecretAccessPolicy& a, const SecretAccessPolicy& b);

private:
    SecretAccessPolicy() = default;
    bool exact_ = false;
    std::vector<ScopedDirectory> directories_;
};

// The public record of one protected variable. Several records may share a name: they are
// alternatives of one variable, at most one of them active.
struct SecretMetadata {
    Uuid id;
    std::string name;
    std::optional<std::string> note;
    Date createdAt;
    std::optional<Date> expiresAt;
    SecretAccessPolicy accessPolicy = SecretAccessPolicy::global();
    bool isActive = true;
    std::uint64_t recordRevision = 1;
    // True only for records read from an older envelope format; never coded.
    bool isLegacy = false;

    // Texts compare as Unicode text; dates by instant; every field counts, isLegacy too.
    friend bool operator==(const SecretMetadata& a, const SecretMetadata& b);
};

namespace UserPathPresentation {
// "~" for the home folder itself, "~/rest" inside it, the path unchanged otherwise (and
// always when home is "/" or not absolute): HomePath's rule, with home compared as text.
std::string abbreviatedPath(std::string_view path, std::string_view homeDirectory);
}  // namespace UserPathPresentation

// Standardizes an absolute or relative path lexically: repeated separators, "." and ".."
// removed without looking at the file system (a ".." above the root stays at the root).
std::string standardizedPath(std::string_view path);

// JSON forms. Writing emits only the members the record holds; reading ignores unknown
// members and throws JsonDecodeError for a missing member, a wrong type or an unknown kind.
nlohmann::json toJson(const ScopedDirectory& directory);
nlohmann::json toJson(const SecretAccessPolicy& policy);  // validates folders first
nlohmann::json toJson(const SecretMetadata& record);      // validates the policy first
ScopedDirectory scopedDirectoryFromJson(const nlohmann::json& json);
SecretAccessPolicy accessPolicyFromJson(const nlohmann::json& json);  // reorders folders canonically
SecretMetadata secretMetadataFromJson(const nlohmann::json& json);

}  // namespace hushwarden
