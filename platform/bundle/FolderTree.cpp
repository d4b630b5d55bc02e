/*
 * Copies, removes and renames folder trees through open descriptors, so each name is resolved in a
 * folder already held open and not through a path that may change. Copying and removing are
 * recursive: each level lists its names first, then handles them one by one, and goes down into
 * subfolders with a depth count. Copied folders get their final mode and are synced from the
 * inside out, the parent last. Failures surface as std::system_error through failWith.
 */
#include "platform/bundle/FolderTree.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/base/SystemCalls.h"

namespace hushwarden {

namespace {

// The default argument is evaluated at the call, so errno is read before anything in here can
// change it.
[[noreturn]] void failWith(const char* what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The names of an open folder; the descriptor stays open (fdopendir takes a duplicate).
std::vector<std::string> namesIn(const UniqueFd& folder) {
    // The duplicate shares its read position with `folder`, so the listing has to be rewound to
    // start at the first name whatever was read before.
    UniqueFd copy(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) failWith("fcntl");
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
    if (!dir) failWith("fdopendir");
    (void)copy.release();  // now owned by dir
    ::rewinddir(dir.get());
    // All names are collected before the caller acts on them, so removing entries cannot disturb a
    // running readdir.
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared again because storing the name may have changed it.
        errno = 0;
    }
    if (errno != 0) failWith("readdir");
    return names;
}

void copyFile(const UniqueFd& from, const UniqueFd& toFolder, const std::string& name, mode_t mode) {
    // O_EXCL makes an existing name an error, and 0600 keeps the file private until its content is
    // complete.
    UniqueFd to(::openat(toFolder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid()) failWith("openat");
    unsigned char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWith("read");
        }
        if (n == 0) break;
        writeAll(to, std::span<const unsigned char>(buffer, static_cast<std::size_t>(n)));
    }
    // fchmod ignores the umask, which the mode given to openat does not.
    if (::fchmod(to.get(), (mode & 07777) | S_IRUSR | S_IWUSR) != 0) failWith("fchmod");
    fsyncOrThrow(to);
}

void copyContents(const UniqueFd& from, const UniqueFd& to, std::size_t depth) {
    // Every level holds descriptors and stack, so depth is bounded: folders at depths 0 to 64 are
    // handled, one at 65 is refused.
    if (depth > FolderTree::kMaximumDepth) failWith("copy", ELOOP);
    for (const std::string& name : namesIn(from)) {
        // O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK keeps a FIFO without a writer from
        // hanging the open before fstat can reject it.
        UniqueFd entry(::openat(from.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!entry.valid()) failWith("openat", errno == ELOOP ? ELOOP : errno);
        struct stat st {};
        if (::fstat(entry.get(), &st) != 0) failWith("fstat");
        if (S_ISREG(st.st_mode)) {
            copyFile(entry, to, name, st.st_mode);
        } else if (S_ISDIR(st.st_mode)) {
            // Private and writable while it is being filled; the source's mode follows once the
            // content is in place.
            if (::mkdirat(to.get(), name.c_str(), 0700) != 0) failWith("mkdirat");
            UniqueFd child(::openat(to.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) failWith("openat");
            copyContents(entry, child, depth + 1);
            if (::fchmod(child.get(), (st.st_mode & 07777) | S_IRWXU) != 0) failWith("fchmod");
        } else {
            failWith("copy", ELOOP);
        }
    }
    fsyncOrThrow(to);
}

void removeContents(const UniqueFd& folder, std::size_t depth) {
    if (depth > FolderTree::kMaximumDepth) failWith("remove", ELOOP);
    for (const std::string& name : namesIn(folder)) {
        // Unlinking is tried first, so a link is removed itself and never opened. An entry that
        // has vanished meanwhile counts as removed.
        if (::unlinkat(folder.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // Linux reports EISDIR for a folder and POSIX names EPERM, so either one leads on to the
        // folder case.
        if (errno != EISDIR && errno != EPERM) failWith("unlinkat");
        UniqueFd child(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) failWith("openat");
        // A folder we may not write to cannot be emptied; ours to change, as we own it.
        (void)::fchmod(child.get(), S_IRWXU);
        removeContents(child, depth + 1);
        if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) failWith("unlinkat");
    }
}

}  // namespace

void FolderTree::copy(const UniqueFd& source, const UniqueFd& parent, std::string_view name) {
    const std::string target(name);
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) failWith("fstat");
    if (!S_ISDIR(st.st_mode)) failWith("copy", ENOTDIR);
    // A failure after this point leaves the partly filled folder under its name, for the caller to
    // remove.
    if (::mkdirat(parent.get(), target.c_str(), 0700) != 0) failWith("mkdirat");
    UniqueFd copy(::openat(parent.get(), target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy.valid()) failWith("openat");
    copyContents(source, copy, 0);
    if (::fchmod(copy.get(), (st.st_mode & 07777) | S_IRWXU) != 0) failWith("fchmod");
    // Syncing the parent makes the new name itself durable, not just what lies below it.
    fsyncOrThrow(parent);
}

void FolderTree::remove(const UniqueFd& parent, std::string_view name) {
    const std::string target(name);
    if (::unlinkat(parent.get(), target.c_str(), 0) == 0 || errno == ENOENT) return;
    if (errno != EISDIR && errno != EPERM) failWith("unlinkat");
    UniqueFd folder(::openat(parent.get(), target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT) return;
        failWith("openat");
    }
    (void)::fchmod(folder.get(), S_IRWXU);
    try {
        removeContents(folder, 0);
    } catch (const std::system_error&) {
        // Go on: the final removal below reports whether anything stayed.
    }
    // Fails with ENOTEMPTY if the descent left anything behind, which is how an error swallowed
    // above still reaches the caller.
    if (::unlinkat(parent.get(), target.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) failWith("unlinkat");
}

void FolderTree::exchange(const UniqueFd& parent, std::string_view first, std::string_view second) {
    const std::string a(first);
    const std::string b(second);
    if (::renameat2(parent.get(), a.c_str(), parent.get(), b.c_str(), RENAME_EXCHANGE) != 0) failWith("renameat2");
    fsyncOrThrow(parent);
}

void FolderTree::renameNoReplace(const UniqueFd& parent, std::string_view from, std::string_view to) {
    const std::string a(from);
    const std::string b(to);
    if (::renameat2(parent.get(), a.c_str(), parent.get(), b.c_str(), RENAME_NOREPLACE) != 0) failWith("renameat2");
    fsyncOrThrow(parent);
}

}  // namespace hushwarden
