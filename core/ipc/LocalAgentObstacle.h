#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace hushwarden {

// What keeps the application's local sockets from being made, as a person can act on it.
// Found by looking at the paths after a start failed (or, by the tool, while the
// application runs without them): it only decides the words of a message; nothing it
// finds is opened, trusted or changed.
struct LocalAgentObstacle {
    enum class Kind {
        unknown,          // nothing in the way that a look can see: the system's reason says it
        folderAtSocket,   // a folder holds a socket's name; it cannot be replaced as a stale socket can
        folderNotWritable,  // the socket folder, or the folder it is to be made in, takes no new entry
        folderNotPrivate,   // the socket folder, or one above it, is not a folder, is a link, or is not this account's
    };

    Kind kind = Kind::unknown;
    // The folder that stands in the way, absolute; empty for unknown.
    std::string path;

    friend bool operator==(const LocalAgentObstacle&, const LocalAgentObstacle&) = default;

    // `folderPath`: the absolute socket folder; `socketNames`: the sockets made in it.
    [[nodiscard]] static LocalAgentObstacle find(std::string_view folderPath,
                                                 std::initializer_list<std::string_view> socketNames);
};

}  // namespace hushwarden
