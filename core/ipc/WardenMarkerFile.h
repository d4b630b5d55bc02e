#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/UniqueFd.h"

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
// Every problem, of the file's safety or of its content, is the one error
// HushwardenError(unsafeMarkerFile); nothing is ever partly returned.
class WardenMarkerFile final {
public:
    WardenMarkerFile() = delete;

    static constexpr std::string_view name = ".env.warden";
    static constexpr std::size_t maximumNames = 256;
    static constexpr std::size_t maximumSize = 65536;

    // The names selected by the folder at `folderPath` (relative to the current folder
    // when relative: the helper passes "."), in file order; empty when the folder has no
    // selector file, the one case that is not an error.
    [[nodiscard]] static std::vector<std::string> read(std::string_view folderPath);
    // The same for an already opened folder.
    [[nodiscard]] static std::vector<std::string> readAt(const UniqueFd& folder);

    // The names of a selector file's bytes, in file order.
    [[nodiscard]] static std::vector<std::string> parse(std::span<const unsigned char> bytes);
    [[nodiscard]] static std::vector<std::string> parse(std::string_view text);
};

}  // namespace hushwarden
