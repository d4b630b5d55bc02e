#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/VariableRecords.h"
#include "platform/base/SecretBytes.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/ProjectFolder.h"

// The dotenv importer's view of the folder the user picked: the folder held open as
// itself (a ProjectFolder), which names are dotenv files, and the identity of each file,
// content digest included, that later steps compare so that nothing is deleted unless it
// is exactly what the user reviewed. Every failure is a DotEnvImportError.
namespace hushwarden::dotenvfolder {

inline constexpr std::size_t maximumEntries = 4096;
inline constexpr std::size_t maximumSourceFiles = 16;
inline constexpr std::size_t maximumSourceBytes = 524288;

struct SourceSnapshot {
    std::string name;
    FileIdentity identity;  // with the SHA-256 of the content
    friend bool operator==(const SourceSnapshot&, const SourceSnapshot&) = default;
};

struct SelectorSnapshot {
    std::vector<std::string> names;
    FileIdentity identity;  // with the SHA-256 of the content
    friend bool operator==(const SelectorSnapshot&, const SelectorSnapshot&) = default;
};

struct SourceContent {
    SecretBytes bytes;
    FileIdentity identity;  // with the SHA-256 of the content
};

// Throws unsafeDirectory, or sourceChanged from the first revalidation.
[[nodiscard]] ProjectFolder openFolder(const ScopedDirectory& directory);
// Throws sourceChanged unless the path still names the same safe folder.
void revalidate(const ProjectFolder& folder);

// ".env", or ".env." and dot-separated parts of [A-Za-z0-9_-]+ none of which is, in any
// case, warden, example, sample or template; 1 to 255 bytes.
[[nodiscard]] bool isCandidateFileName(std::string_view name) noexcept;

// The folder's dotenv file names in ascending order. Throws unsafeDirectory,
// directoryTooLarge, tooManySourceFiles or sourceChanged.
[[nodiscard]] std::vector<std::string> candidateFileNames(const ProjectFolder& folder);

// A dotenv file's bytes (a secret) and identity. Throws unsafeSourceFile or sourceChanged.
[[nodiscard]] SourceContent readSource(std::string_view name, const ProjectFolder& folder);

// ".env.warden", read by SelectorFile; a missing file and every refusal are
// selectorUnavailable, and so is a file the selector editor could not update.
[[nodiscard]] SelectorSnapshot readSelector(const ProjectFolder& folder);

// The entry of that name is still the file of that identity (status only, no digest).
[[nodiscard]] bool entryMatches(const FileIdentity& identity, std::string_view name,
                                const ProjectFolder& folder) noexcept;

}  // namespace hushwarden::dotenvfolder
