#include "core/model/HomePath.h"

namespace hushwarden {

std::optional<std::string_view> HomePath::below(std::string_view path, std::string_view home) noexcept {
    while (home.size() > 1 && home.ends_with('/')) home.remove_suffix(1);
    // A home that is not absolute names no folder to say "~" for (HOME unset or set by hand);
    // the root would turn every path into "~/…".
    if (!home.starts_with('/') || home == "/") return std::nullopt;
    if (!path.starts_with(home)) return std::nullopt;
    const std::string_view rest = path.substr(home.size());
    if (!rest.empty() && !rest.starts_with('/')) return std::nullopt;
    return rest;
}

std::string HomePath::abbreviated(std::string_view path, std::string_view home) {
    const std::optional<std::string_view> rest = below(path, home);
    if (!rest) return std::string(path);
    std::string shown = "~";
    shown += *rest;
    return shown;
}

}  // namespace hushwarden
