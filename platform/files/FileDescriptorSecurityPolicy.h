#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace hushwarden {

// Judgements on an already opened descriptor, so that the object judged is the object
// used: a name can be swapped between a check and an open, a descriptor cannot.
// Every operation only reads (fstat, the ACL extended attributes); it never changes,
// moves or closes the descriptor. Every failure of a system call gives false.
class FileDescriptorSecurityPolicy final {
public:
    FileDescriptorSecurityPolicy() = delete;

    // The user this process runs as: the owner every private file is judged against. Asked
    // of the kernel once, since nothing in these programs changes its user, and the safe
    // helpers would otherwise ask at every open.
    [[nodiscard]] static uid_t processUser() noexcept;

    // A folder owned by ownerId, with no group or other permission bit and no extended ACL.
    // The owner's own bits and the set-id and sticky bits are not examined.
    [[nodiscard]] static bool isPrivateDirectory(int fd, uid_t ownerId) noexcept;
    // The same, handing back the status it judged, so a caller that compares the folder
    // with a name needs no second fstat.
    [[nodiscard]] static bool isPrivateDirectory(int fd, uid_t ownerId, struct stat& judged) noexcept;

    // A regular file owned by ownerId, with exactly one link, no group or other permission
    // bit and no extended ACL. A second link would be a name we do not control that
    // reaches the same bytes.
    [[nodiscard]] static bool isPrivateRegularFile(int fd, uid_t ownerId) noexcept;
    // The same judgement, also handing back the status it was made on, so that a reader
    // needs no second fstat for the size. judged is filled only when the answer is true.
    [[nodiscard]] static bool isPrivateRegularFile(int fd, uid_t ownerId, struct stat& judged) noexcept;

    // No ACL beyond what the mode bits say (neither an access ACL nor, on a folder, a
    // default ACL that new entries would inherit).
    [[nodiscard]] static bool hasNoExtendedAcl(int fd) noexcept;

    // True when the object's ACL can only take access away. POSIX ACLs have no deny
    // entries: every entry beyond the mode bits (named user, named group, mask, default
    // entries) grants. A list made only of deny entries therefore cannot exist here, and
    // the answer is exactly hasNoExtendedAcl. An entry that grants nothing to a named
    // user still counts as an extended ACL: the mask and default entries that come with
    // it change what other entries grant, and judging that is not worth the risk.
    [[nodiscard]] static bool hasOnlyDenyAclEntries(int fd) noexcept;

    // A folder on the way down to a trusted one: owned by root or by ownerId, and either
    // writable by nobody else or sticky (as /tmp is). Nobody else can then rename,
    // remove or replace the entry below it that we go on to open, provided that entry is
    // itself owned by root or ownerId, which the walk checks at the next step. No ACL
    // test is needed: on a file with an extended ACL the group bits of the mode are the
    // mask, which bounds every named entry, so no group write bit means no ACL write.
    [[nodiscard]] static bool isTrustedAncestorDirectory(int fd, uid_t ownerId) noexcept;
};

}  // namespace hushwarden
