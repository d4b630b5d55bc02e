#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hushwarden {

// A path under the home written as "~/…", the one way the window, hush-warden and the zsh
// helper all write it. Compared byte for byte, without Unicode tables, so the helper can use
// it too; a caller that compares names as text finds the path's own spelling of the home
// first and asks with that.
namespace HomePath {

// The rest of `path` below `home`, from its separator on: "" for the home itself, "/src"
// inside it. Nothing when the path is not under the home: a name that only starts like it
// ("/home/anna" under "/home/ann"), a home that is not absolute or is the root (every path
// would be "~"), or no home at all. Separators ending the home are not part of its name.
[[nodiscard]] std::optional<std::string_view> below(std::string_view path, std::string_view home) noexcept;

// "~" for the home itself, "~/rest" inside it (a path that is the home with a separator
// after it is "~/"), the path as it is otherwise.
[[nodiscard]] std::string abbreviated(std::string_view path, std::string_view home);

}  // namespace HomePath

}  // namespace hushwarden
