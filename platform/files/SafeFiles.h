#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "platform/base/FixedMessageError.h"
#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"
#include "platform/files/FileIdentity.h"

namespace hushwarden {

// The one error of SafeFiles. Every failure, a refused judgement or a failed system call,
// arrives as this one type so that callers map its cases to their own without a second
// catch. The errno of a failed call is kept as a number for callers that need it and never
// enters the message; messages never carry a name or a path.
class SafeFilesError final : public FixedMessageError {
public:
    enum class Code {
        invalidName,    // "", ".", "..", a "/" or a NUL in one name; a relative path
        notFound,       // a folder that must exist does not
        unsafeObject,   // a link, the wrong type, owner, mode, link count or an ACL
        alreadyExists,  // an add-only write found the name taken
        tooLarge,       // a read went past its cap
        changed,        // the file is no longer the one the caller judged earlier
        ioFailure,      // any other failed system call; see systemError()
    };

    explicit SafeFilesError(Code code, int systemError = 0);

    [[nodiscard]] Code code() const noexcept { return code_; }
    // errno of the failed call, 0 when the failure was a judgement.
    [[nodiscard]] int systemError() const noexcept { return systemError_; }

private:
    Code code_;
    int systemError_;
};

const char* sentence(SafeFilesError::Code code) noexcept;

// Every file and folder the system trusts is reached through here: relative to an open
// folder, one name at a time, never through a link, judged on the descriptor and then
// used through that same descriptor. Ownership is always judged against the real user
// id (getuid) of this process.
class SafeFiles final {
public:
    SafeFiles() = delete;

    enum class ReplaceMode {
        addOnly,  // fails with alreadyExists when the name is taken
        replace,  // the name may or may not exist
    };
    enum class MissingFolders { fail, create };

    // Hashes the bytes of an open file (with pread, so the position stays). SafeFiles
    // computes no digest itself, as it links no crypto library: a caller whose expected
    // identity carries a contentDigest passes the function that made it.
    using ContentDigest = std::function<std::array<unsigned char, 32>(const UniqueFd&)>;

    // One path component: not "", ".", "..", and without "/" or NUL.
    // At most 255 bytes (NAME_MAX): a longer name is refused here, not by a failed call.
    [[nodiscard]] static bool validName(std::string_view name) noexcept;

    // Names of the temporaries of writeFileAtomically. A crash between creating one and
    // the rename leaves it behind; whoever lists a folder skips them, and whoever holds
    // the folder's lock removes them (removeTemporaries).
    [[nodiscard]] static bool isTemporaryName(std::string_view name) noexcept;

    // Removes every temporary left in dir (a link itself, never a folder or a target)
    // and fsyncs dir when one went; returns how many went. Only for a caller that holds
    // the lock every writer of this folder takes: a write in progress elsewhere would
    // lose its temporary and fail. Best effort: a name that cannot be removed stays, and
    // nothing throws but memory exhaustion, so a clean-up never fails the caller's work.
    static std::size_t removeTemporaries(const UniqueFd& dir);

    // "/" itself, judged like every other folder of a walk (owned by root, or by this
    // user inside some containers, and writable by nobody else).
    [[nodiscard]] static UniqueFd openRoot();

    // Walks an absolute path from "/" one component at a time with O_NOFOLLOW, so no
    // component may be a symbolic link. Every folder on the way, the last included, must
    // pass FileDescriptorSecurityPolicy::isTrustedAncestorDirectory. With create, missing
    // folders are made with mode 0700 (the rule for a user's data folders). Empty
    // components ("//", a trailing "/") are skipped; "." and ".." are refused.
    [[nodiscard]] static UniqueFd openAbsoluteDirectory(std::string_view path,
                                                        MissingFolders missing = MissingFolders::fail);

    // The same walk, but a symbolic link met on the way is followed when root or this user
    // owns it, as /home -> usr/home or a ~/.cache kept on another disk: the folder it sits in
    // passed the judgement above, so only root or this user could have put it there (or, in
    // a sticky folder, only its owner can replace it). Its text is walked in turn by the same
    // rules, ".." stepping back to the folder walked before it as the kernel does, at most 40
    // links in all. A link of another account's is refused (unsafeObject), as the kernel's
    // protected_symlinks refuses one in a sticky folder; so is a loop. With create, a missing
    // folder is made where the walk finds it, a link's target included.
    [[nodiscard]] static UniqueFd openAbsoluteDirectoryThroughOwnLinks(std::string_view path,
                                                                       MissingFolders missing = MissingFolders::fail);

    // A private folder below dir (O_DIRECTORY|O_NOFOLLOW), judged isPrivateDirectory.
    [[nodiscard]] static UniqueFd openDirectoryAt(const UniqueFd& dir, std::string_view name);

    // Creates the folder when missing, then opens and judges it like openDirectoryAt.
    // An existing folder is never repaired: a wrong mode is refused, not changed. mode
    // may hold owner bits only, since the result must be private.
    [[nodiscard]] static UniqueFd ensureDirectoryAt(const UniqueFd& dir, std::string_view name,
                                                    mode_t mode = 0700);

    // A private regular file below dir, opened read-only; nothing when the name is
    // absent. O_NONBLOCK and O_NOCTTY keep a planted FIFO or terminal from blocking or
    // taking over before the judgement refuses it.
    [[nodiscard]] static std::optional<UniqueFd> openRegularFileIfExists(const UniqueFd& dir,
                                                                        std::string_view name);
    // The same, with the identity the judgement was made on (its size included): a
    // reader that needs the size asks no second fstat.
    [[nodiscard]] static std::optional<UniqueFd> openRegularFileIfExists(const UniqueFd& dir, std::string_view name,
                                                                        FileIdentity& judged);

    // The identity of an open file, without a digest. Throws ioFailure when fstat fails.
    [[nodiscard]] static FileIdentity identityOf(const UniqueFd& file);

    // Reads from the current position to the end, but never more than cap + 1 bytes:
    // tooLarge when the file holds more than cap.
    [[nodiscard]] static SecretBytes readCapped(const UniqueFd& file, std::size_t cap);

    // Writes bytes under name atomically and durably: a fresh temporary in the same
    // folder (O_EXCL|O_NOFOLLOW), written and fsynced, given mode, renamed over name and
    // the folder fsynced, so after a crash the name holds either the old or the new bytes
    // and a completed call survives power loss. On failure the temporary is removed.
    // When expectedCurrent is given (replace only), the file now under name must still
    // be unmodified against it just before the rename, else changed. When expectedCurrent
    // carries a contentDigest, the bytes now under name are hashed with digestOf and
    // compared too; without digestOf such an expectation is never met (changed), since a
    // known digest is never taken on trust.
    // With FolderSync::byNextWrite the folder is not synced: the caller's next write into
    // the same folder does it, and until then a crash may bring back the old bytes (whole:
    // the new ones were synced before the rename, so never a torn file).
    // beforeRename, when given, gets the written temporary (synced, with its final mode)
    // just before it takes the name: for a caller that must hold a lock on the file from
    // the moment anyone can open it under that name. What it throws fails the write.
    enum class FolderSync { now, byNextWrite };
    using BeforeRename = std::function<void(const UniqueFd& written)>;
    static void writeFileAtomically(const UniqueFd& dir, std::string_view name,
                                    std::span<const unsigned char> bytes, mode_t mode, ReplaceMode replaceMode,
                                    const std::optional<FileIdentity>& expectedCurrent = std::nullopt,
                                    const ContentDigest& digestOf = nullptr, FolderSync folderSync = FolderSync::now,
                                    const BeforeRename& beforeRename = nullptr);

    // Removes the file under name (never a folder; a link itself, not its target) and
    // fsyncs the folder; false when it was already absent. With expectedCurrent the file
    // must still be unmodified against it just before the unlink, else changed; a
    // contentDigest in it is checked as writeFileAtomically does.
    static bool removeFileAt(const UniqueFd& dir, std::string_view name,
                             const std::optional<FileIdentity>& expectedCurrent = std::nullopt,
                             const ContentDigest& digestOf = nullptr);
};

}  // namespace hushwarden
