#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/ProjectFolder.h"

namespace hushwarden {

// The selector file ".env.warden": the names of the folder-limited variables a shell in
// that folder may ask for, one per line, never values. Only the folder itself counts: a
// parent's file selects nothing for its subfolders.
//
// Format: at most 65536 bytes; lines end with LF, a CR right before it is ignored, the
// last line may lack its LF; empty lines are skipped; every other line is exactly one
// name of 1 to 255 bytes of [A-Za-z_][A-Za-z0-9_]*, at most once, at most 256 names.
// Reserved names pass (they are simply never released).
//
// This is the one reader: the shell helper, the selector editor and the dotenv importer
// all read through it, so all three accept exactly the same files. The acceptance rule,
// judged on the opened descriptor: a regular file owned by the real user id, with one
// link, at most 65536 bytes, without an ACL, and writable by nobody else (read bits are
// fine: the file holds names, never values). It must not change while read, and when
// read by name the name must still lead to it, unchanged, afterwards.
class SelectorFile final {
public:
    SelectorFile() = delete;

    static constexpr std::string_view name = ".env.warden";
    static constexpr std::size_t maximumNames = 256;
    static constexpr std::size_t maximumSize = 65536;

    // What reading found. The helper turns every refusal into one error; the editor tells
    // its user which; the importer only needs to know that it may not go on.
    enum class Outcome {
        accepted,          // bytes, names and identity are set
        missing,           // no entry of that name
        unsafe,            // not opened (a link, say), or refused by the acceptance rule
        writableByOthers,  // acceptable but for a group or other write bit
        changed,           // changed while read, or the name now leads elsewhere
        malformed,         // accepted and read, but not a selector
    };

    struct Reading {
        Outcome outcome = Outcome::unsafe;
        std::vector<unsigned char> bytes;  // names only, never values
        std::vector<std::string> names;    // in file order
        // From the status taken after the read. No content digest: this library links no
        // crypto; callers that compare contents later hash bytes and set it.
        FileIdentity identity;
        // The descriptor read (readIn only), so a caller with a rule of its own judges the
        // very object these bytes came from.
        UniqueFd file;

        [[nodiscard]] bool accepted() const noexcept { return outcome == Outcome::accepted; }
    };

    // The names selected by the folder at folderPath (relative to the current folder when
    // relative: the helper passes "."), in file order; empty when the folder has no
    // selector file, the one case that is not an error. Every refusal is
    // HushwardenError(unsafeSelectorFile); nothing is ever partly returned. The folder
    // itself is not judged: a shell may stand anywhere, and only the file speaks for it.
    [[nodiscard]] static std::vector<std::string> read(std::string_view folderPath);
    // The same for an already opened folder.
    [[nodiscard]] static std::vector<std::string> readAt(const UniqueFd& folder);

    // The file of that name in the folder (the selector's, or a temporary the editor
    // wrote), opened by ProjectFolder::openFileAt, judged, read and parsed, then its entry
    // looked up again.
    [[nodiscard]] static Reading readIn(const UniqueFd& folder, std::string_view fileName = name);
    [[nodiscard]] static Reading readIn(const ProjectFolder& folder, std::string_view fileName = name) {
        return readIn(folder.descriptor(), fileName);
    }
    // An already opened file, judged and read from offset 0 (its position is neither used
    // nor moved) and parsed. Never missing; the descriptor stays the caller's.
    [[nodiscard]] static Reading readOpened(const UniqueFd& file);

    // Whether a shell in the folder at that path, still the same folder (device and inode),
    // would be asked for the name: a file this reader refuses lists nothing. Nullopt when
    // the path no longer leads to that folder, so no shell there asks either way.
    [[nodiscard]] static std::optional<bool> folderLists(std::string_view folderPath, std::uint64_t deviceID,
                                                         std::uint64_t inode, std::string_view variableName);

    // The names of a selector file's bytes, in file order. Throws
    // HushwardenError(unsafeSelectorFile).
    [[nodiscard]] static std::vector<std::string> parse(std::span<const unsigned char> bytes);
    [[nodiscard]] static std::vector<std::string> parse(std::string_view text);
};

}  // namespace hushwarden
