#include "core/model/DisplayedPath.h"

#include "core/model/HomePath.h"
#include "core/model/Unicode.h"

namespace hushwarden {

namespace {

// Whether a character shows as itself where a path is displayed: not a control or format
// character (C0, DEL, C1, the bidirectional marks, embeddings, overrides and isolates, zero
// width characters), nor a line or paragraph separator.
bool showsAsItself(char32_t scalar) noexcept {
    return !unicode::isControlOrFormat(scalar) && scalar != 0x2028 && scalar != 0x2029;
}

}  // namespace

std::string displayedPath(std::string_view path, std::string_view home) {
    std::string shown;
    if (const std::optional<std::string_view> below = HomePath::below(path, home)) {
        shown.push_back('~');
        path = *below;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t at = 0; at < path.size();) {
        const unicode::DecodedScalar decoded = unicode::decodeScalar(path, at);
        if (path[at] == '\\') {
            shown += "\\\\";
        } else if (decoded.valid && showsAsItself(decoded.scalar)) {
            shown.append(path.substr(at, decoded.length));
        } else {
            for (const char byte : path.substr(at, decoded.length)) {
                const auto value = static_cast<unsigned char>(byte);
                shown += {'\\', 'x', kHex[value >> 4], kHex[value & 0x0F]};
            }
        }
        at += decoded.length;
    }
    return shown;
}

}  // namespace hushwarden
