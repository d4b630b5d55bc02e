#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/UniqueFd.h"

namespace hushwarden::testing {

// A FUSE file system whose server has gone silent, as an sshfs whose server went away: it
// answers the kernel's greeting, then reads every request and never answers one. A thread
// whose request it has read waits in the kernel for good, signals and a fatal one included
// (the kernel cannot take back what the server has read), which no FIFO or sleep stands in
// for. Mounted straight on /dev/fuse, so it needs the right to mount (root, or a user
// namespace of the test's own). Destroying it aborts the connection (every waiting request
// fails at once) and detaches the mount.
class SilentFuseMount final {
public:
    // What the mount's root is: a folder, or a file, for a wait that begins only once a
    // program opens that one file and not when it lists or checks the folder around it.
    enum class Root { folder, file };
    // Who reaches into it: the account that mounted it (the kernel refuses every other at
    // once, before the server hears of it), or every account, for a part of the test that
    // runs as another.
    enum class Reach { mounter, everyAccount };
    // When it falls silent: at once, or once told (fallSilent), for a mount that something
    // must first be set up on, as an overlay that takes it for a layer (the kernel asks the
    // layer's size and names at the overlay's mount). Until then it answers that its root
    // is an empty folder or file.
    enum class Silence { fromTheStart, whenTold };
    // Mounted at `path`, an empty folder (or a file, for Root::file); nothing, with `whyNot`
    // set, where this system lets the test mount no FUSE file system.
    static std::unique_ptr<SilentFuseMount> mount(const std::string& path, std::string& whyNot,
                                                  Root root = Root::folder, Reach reach = Reach::mounter,
                                                  Silence silence = Silence::fromTheStart);
    struct Mounted;  // only mount() makes one
    SilentFuseMount(const Mounted&, std::string folder, Root root, Silence silence, UniqueFd device, UniqueFd stopRead,
                    UniqueFd stopWrite);
    ~SilentFuseMount();
    SilentFuseMount(const SilentFuseMount&) = delete;
    SilentFuseMount& operator=(const SilentFuseMount&) = delete;

    // Waits until the server has read at least `count` requests after its greeting (each
    // now holds its caller for good); false when none came within the limit.
    bool waitForRequests(int count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The server goes away and the mount stays, as an sshfs whose connection was cut: the
    // kernel aborts the connection, and every look into the mount, waiting or new, fails at
    // once with ENOTCONN until it is let go (destroyed). Only while no other process holds
    // the server's end (no copy of this process made since the mount).
    void cutConnection();
    // From now on every request is read and never answered.
    void fallSilent() noexcept { answering_ = false; }

private:
    void serve() noexcept;
    void answer(const std::vector<char>& request) noexcept;

    std::string folder_;
    Root root_;
    std::atomic<bool> answering_;
    UniqueFd device_;
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    std::mutex mutex_;
    std::condition_variable read_;
    int requests_ = 0;
    std::thread server_;
};

// Lets a mount go after `limit` should the code under test wait on it after all (every waiting
// request then fails), so that the test fails instead of hanging, whatever thread waits there.
// cut() says whether it had to.
class MountWatchdog final {
public:
    MountWatchdog(std::unique_ptr<SilentFuseMount>& mount, std::chrono::seconds limit);
    ~MountWatchdog() { stop(); }
    MountWatchdog(const MountWatchdog&) = delete;
    MountWatchdog& operator=(const MountWatchdog&) = delete;
    // Stops watching; whether the mount had to be let go.
    bool stop();

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    bool cut_ = false;
    std::thread thread_;
};

}  // namespace hushwarden::testing
