/*
 * Mounts a FUSE file system by hand on /dev/fuse and plays its server from one thread, which
 * greets the kernel and then either gives minimal answers or only reads and counts. mount()
 * gathers the device, the mount and a stop pipe before the object exists, so the constructor can
 * start the thread at once. The mutex guards the request count that waitForRequests() watches.
 * Teardown keeps one order: stop byte, join, close of the device, detach. MountWatchdog runs a
 * second thread that resets the caller's mount if stop() does not come in time.
 */
#include "tests/testkit/SilentFuseMount.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hushwarden::testing {

// Complete only here: other files can name the type but not build one, so make_unique reaches the
// public constructor while mount() stays the one way in.
struct SilentFuseMount::Mounted {};

std::unique_ptr<SilentFuseMount> SilentFuseMount::mount(const std::string& folder, std::string& whyNot, Root root,
                                                        Reach reach, Silence silence) {
    // Non-blocking, so a request withdrawn between poll and read gives EAGAIN instead of holding
    // the server thread where it would not see the stop pipe.
    UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!device.valid()) {
        whyNot = std::string("/dev/fuse cannot be opened here: ") + std::strerror(errno);
        return nullptr;
    }
    // The root's file type, in octal as the kernel reads it: the mount point's own type.
    const char* rootMode = root == Root::file ? "100000" : "40000";
    // fd= ties the mount to this very descriptor, which serve() later reads. For descriptor 5, a
    // folder and user and group 1000 this gives "fd=5,rootmode=40000,user_id=1000,group_id=1000".
    const std::string options = "fd=" + std::to_string(device.get()) + ",rootmode=" + rootMode + ",user_id=" +
                                std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid()) +
                                (reach == Reach::everyAccount ? ",allow_other" : "");
    if (::mount("silent", folder.c_str(), "fuse.silent", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        whyNot = std::string("this system lets the test mount no FUSE file system: ") + std::strerror(errno);
        return nullptr;
    }
    int ends[2] = {-1, -1};
    // The mount already exists here and no object owns it yet, so a failure has to detach it by
    // hand.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        (void)::umount2(folder.c_str(), MNT_DETACH);
        whyNot = "no pipe";
        return nullptr;
    }
    return std::make_unique<SilentFuseMount>(Mounted{}, folder, root, silence, std::move(device), UniqueFd(ends[0]),
                                             UniqueFd(ends[1]));
}

// server_ is declared last in the class, so everything serve() touches is built before the thread
// starts.
SilentFuseMount::SilentFuseMount(const Mounted&, std::string folder, Root root, Silence silence, UniqueFd device,
                                 UniqueFd stopRead, UniqueFd stopWrite)
    : folder_(std::move(folder)),
      root_(root),
      answering_(silence == Silence::whenTold),
      device_(std::move(device)),
      stopRead_(std::move(stopRead)),
      stopWrite_(std::move(stopWrite)),
      server_(&SilentFuseMount::serve, this) {}

SilentFuseMount::~SilentFuseMount() {
    cutConnection();
    (void)::umount2(folder_.c_str(), MNT_DETACH);
}

void SilentFuseMount::cutConnection() {
    // Skipped on a second call, as when the destructor follows an explicit cut. The join comes
    // before the device closes, so the thread never polls a closed descriptor.
    if (server_.joinable()) {
        (void)!::write(stopWrite_.get(), "s", 1);
        server_.join();
    }
    // The last descriptor of the connection: the kernel aborts it, and every request still
    // waiting fails with ENOTCONN.
    device_.reset();
}

// The count runs from the mount on and is not reset: after two requests, waiting for 3 waits for
// one more.
bool SilentFuseMount::waitForRequests(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, limit, [&] { return requests_ >= count; });
}

void SilentFuseMount::serve() noexcept {
    // The kernel refuses a read into less than this.
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 1024 * 1024);
    for (;;) {
        pollfd ends[2] = {{.fd = device_.get(), .events = POLLIN, .revents = 0},
                          {.fd = stopRead_.get(), .events = POLLIN, .revents = 0}};
        if (::poll(ends, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the device, so waiting requests cannot put off the end.
        if (ends[1].revents != 0) return;
        const ssize_t n = ::read(device_.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // ENOENT means the request was interrupted before it could be read; the next one may
            // be fine. Other errors, such as ENODEV after an unmount, end the thread.
            if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
            return;
        }
        if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        if (in.opcode == FUSE_INIT) {
            struct {
                fuse_out_header header;
                fuse_init_out init;
            } reply{};
            reply.header.len = sizeof reply;
            // The kernel matches a reply to its request by this number.
            reply.header.unique = in.unique;
            reply.init.major = FUSE_KERNEL_VERSION;
            reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
            reply.init.max_write = 4096;
            reply.init.time_gran = 1;
            (void)!::write(device_.get(), &reply, sizeof reply);
            continue;
        }
        // Read anew for each request, so fallSilent() works from another thread. Answered
        // requests, like the greeting, are not counted.
        if (answering_) {
            answer(buffer);
            continue;
        }
        // Read, and so in the server's hands: never answered.
        {
            const std::lock_guard lock(mutex_);
            ++requests_;
        }
        read_.notify_all();
    }
}

void SilentFuseMount::answer(const std::vector<char>& request) noexcept {
    fuse_in_header in{};
    std::memcpy(&in, request.data(), sizeof in);
    // The kernel waits for no answer to these.
    if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT) return;
    struct {
        fuse_out_header header;
        union {
            fuse_statfs_out statfs;
            fuse_attr_out attr;
        } body;
    } reply{};
    // Only the header so far; each success branch adds the one union member it filled, and an
    // error reply stays a bare header.
    std::size_t length = sizeof reply.header;
    reply.header.unique = in.unique;
    if (in.opcode == FUSE_STATFS) {
        reply.body.statfs.st.bsize = 4096;
        reply.body.statfs.st.frsize = 4096;
        reply.body.statfs.st.namelen = 255;
        length += sizeof reply.body.statfs;
    } else if (in.opcode == FUSE_GETATTR) {
        // The validity times stay zero, so the kernel does not keep these attributes: a later look
        // asks again and meets the silence.
        fuse_attr& attr = reply.body.attr.attr;
        attr.ino = in.nodeid;
        attr.mode = root_ == Root::file ? (S_IFREG | 0600) : (S_IFDIR | 0700);
        attr.nlink = root_ == Root::file ? 1 : 2;
        attr.uid = ::getuid();
        attr.gid = ::getgid();
        attr.blksize = 4096;
        length += sizeof reply.body.attr;
    } else {
        // Nothing in it, and nothing else it does.
        reply.header.error = in.opcode == FUSE_LOOKUP ? -ENOENT : -ENOSYS;
    }
    reply.header.len = static_cast<std::uint32_t>(length);
    (void)!::write(device_.get(), &reply, length);
}

// `mount` is held by reference and must outlive the watchdog. The lock is kept during the reset,
// so stop() returns only after the mount is gone.
MountWatchdog::MountWatchdog(std::unique_ptr<SilentFuseMount>& mount, std::chrono::seconds limit)
    : thread_([this, &mount, limit] {
          std::unique_lock lock(mutex_);
          if (ended_.wait_for(lock, limit, [&] { return done_; })) return;
          cut_ = true;
          mount.reset();
      }) {}

bool MountWatchdog::stop() {
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    ended_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Read without the lock: the thread that writes it has been joined.
    return cut_;
}

}  // namespace hushwarden::testing
