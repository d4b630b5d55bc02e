// Owners for what libxcb hands out: each reply is the caller's to free() and each connection
// to disconnect, on every path out.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace hushwarden::xcb {

struct FreeReply {
    void operator()(void* reply) const noexcept { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
    void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

}  // namespace hushwarden::xcb
