#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/activity/AuditChainHead.h"
#include "platform/files/LockFile.h"
#include "platform/files/SafeFiles.h"
#include "platform/base/UniqueFd.h"

// The files of the encrypted activity log and the only code that touches them: the log
// folder, the two slot files and the two lock files, each opened relative to an open
// folder without following links and judged on its descriptor.
//
// Nothing is kept open between operations except the support folder the caller handed
// over and the writer lock the store holds: every operation walks from the support folder
// to the log folder again and re-checks that each name still leads to the object it
// opened, so a folder or file swapped behind the store's back is seen the next time it
// is used. Failures are HushwardenError: auditLogIntegrityFailure for anything
// unsafe or replaced, auditLogUnavailable for what cannot be opened, created, locked,
// flushed or written, auditLogFull for a slot file over its size limit.
namespace hushwarden {

// The changes the store makes to slot files, announced just before each is made.
enum class AuditFileChange : std::uint8_t {
    createSlotFile,  // an empty slot file for a chain without records
    appendRecord,    // one frame at the end of the active slot file
    cutTornTail,     // bytes beyond the head's records left by an interrupted append
    writeSlotFile,   // a whole new chain written into the other slot
    removeSlotFile,  // a retired or leftover slot file removed
};

// Asked before each change to a slot file. The application's gate lets every change
// through; a crash test's gate throws to stand for the process stopping there, so the
// change is not made.
class AuditFileChangeGate {
public:
    virtual ~AuditFileChangeGate() = default;
    virtual void beforeChange(AuditFileChange change) = 0;

    // The gate of the application: does nothing.
    [[nodiscard]] static AuditFileChangeGate& alwaysOpen() noexcept;
};

class AuditLogFiles final {
public:
    // Where the log lives below the support folder: the application folder, the log
    // folder in it (the two a first use may create, 0700) and the file of slot a in
    // that; slot b's file adds secondSlotSuffix.
    struct Names {
        std::string applicationFolder;
        std::string logFolder;
        std::string slotFile;
    };
    // The application's layout (HushwardenPaths).
    [[nodiscard]] static Names standardNames();

    static constexpr std::string_view initializationLockName = ".initialization.lock";
    static constexpr std::string_view writerLockName = ".writer.lock";
    static constexpr std::string_view secondSlotSuffix = ".b";

    // The folder chain of one operation below the support folder: the application folder
    // and the log folder (both created 0700 when missing).
    class Folder {
    public:
        [[nodiscard]] const UniqueFd& descriptor() const noexcept { return log_; }

    private:
        friend class AuditLogFiles;
        UniqueFd application_;
        UniqueFd log_;
    };

    // A slot file open for reading and appending under its exclusive lock. The lock goes
    // with the descriptor when this ends.
    class SlotFile {
    public:
        [[nodiscard]] const UniqueFd& descriptor() const noexcept { return file_; }
        [[nodiscard]] const Folder& folder() const noexcept { return folder_; }
        [[nodiscard]] AuditLogSlot slot() const noexcept { return slot_; }

    private:
        friend class AuditLogFiles;
        SlotFile(Folder folder, UniqueFd file, AuditLogSlot slot) noexcept
            : folder_(std::move(folder)), file_(std::move(file)), slot_(slot) {}
        Folder folder_;
        UniqueFd file_;
        AuditLogSlot slot_;
    };

    // supportFolder: the open support root (HushwardenPaths supportRootDirectory), already
    // walked and judged by the caller; it must exist, the folders below it are ours to
    // make. A name that is not one path component, or a support folder that is no longer
    // in the tree, makes every operation fail with auditLogIntegrityFailure.
    // maximumFileBytes caps every whole read of a slot file. changes must outlive this.
    AuditLogFiles(UniqueFd supportFolder, Names names, std::size_t maximumFileBytes,
                  AuditFileChangeGate& changes = AuditFileChangeGate::alwaysOpen());

    [[nodiscard]] const std::string& slotName(AuditLogSlot slot) const noexcept;

    [[nodiscard]] Folder openFolder() const;
    // Each folder is still reached by its name in the one above, and the last two are
    // private to this user.
    void validateFolder(const Folder& folder) const;
    // The descriptor is a private regular file with one link, and the name in the log
    // folder leads to that same file.
    void validateFile(const UniqueFd& file, const Folder& folder, std::string_view name) const;

    // Opens (creating when missing, 0600) one of the two lock files in the log folder,
    // judges it and takes its exclusive lock without waiting (LockFile::tryExclusiveAt):
    // auditLogUnavailable when someone holds it or it cannot be opened, integrity failure
    // when it is not a private file of its name.
    [[nodiscard]] FileLock acquireLockFile(std::string_view name) const;
    // The held lock file is still private and still the file of its name.
    void revalidateLockFile(const FileLock& lock, std::string_view name) const;
    // The same in a folder chain this operation already opened and judged.
    void revalidateLockFile(const FileLock& lock, std::string_view name, const Folder& folder) const;

    // The slot file, created empty (0600) when missing only when asked to; a missing file
    // otherwise is auditLogUnavailable.
    [[nodiscard]] SlotFile openSlot(AuditLogSlot slot, bool createIfMissing) const;
    // The same in a folder chain this operation already opened (openFolder), which the slot
    // file then carries: one walk and one judgement of the folders per operation.
    [[nodiscard]] SlotFile openSlot(Folder folder, AuditLogSlot slot, bool createIfMissing) const;
    // Runs body(SlotFile&) on the opened, locked slot file and checks file and folders
    // again afterwards: a swap during the operation fails it even though its writes stay.
    template <class Body>
    auto withSlotFile(AuditLogSlot slot, bool createIfMissing, Body&& body) const {
        SlotFile file = openSlot(slot, createIfMissing);
        using Result = std::invoke_result_t<Body&, SlotFile&>;
        if constexpr (std::is_void_v<Result>) {
            body(file);
            revalidateSlot(file);
        } else {
            Result result = body(file);
            revalidateSlot(file);
            return result;
        }
    }
    template <class Body>
    auto withSlotFile(Folder folder, AuditLogSlot slot, bool createIfMissing, Body&& body) const {
        SlotFile file = openSlot(std::move(folder), slot, createIfMissing);
        using Result = std::invoke_result_t<Body&, SlotFile&>;
        if constexpr (std::is_void_v<Result>) {
            body(file);
            revalidateSlot(file);
        } else {
            Result result = body(file);
            revalidateSlot(file);
            return result;
        }
    }
    void revalidateSlot(const SlotFile& file) const;

    // A safe slot file is present; false when the name is absent; auditLogIntegrityFailure
    // when something unsafe sits there.
    [[nodiscard]] bool slotFileExists(AuditLogSlot slot) const;
    // The same in a folder chain this operation already opened and judged.
    [[nodiscard]] bool slotFileExists(AuditLogSlot slot, const Folder& folder) const;
    // Something is present under the slot's name, safe or not.
    [[nodiscard]] bool slotEntryExists(AuditLogSlot slot) const;
    // Removes the slot's name (a missing one is success) and flushes the folder. With
    // expected, only the file as it was judged before.
    void removeSlotFile(AuditLogSlot slot, const std::optional<FileIdentity>& expected = std::nullopt) const;
    // Creates the slot file exclusively with exactly these bytes, flushed, and runs verify
    // on it; on any failure after the creation the file is removed again. An existing file
    // is auditLogUnavailable and stays untouched.
    void writeSlotFile(AuditLogSlot slot, std::span<const unsigned char> bytes,
                       const std::function<void(const UniqueFd&)>& verify) const;

    // Bytes that are written over whole as soon as they are made: a slot file of many
    // megabytes is not zero-filled first only to be read over.
    template <class T>
    struct UnfilledAllocator : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = UnfilledAllocator<U>;
        };
        UnfilledAllocator() noexcept = default;
        template <class U>
        explicit UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
        template <class U>
        void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
            ::new (static_cast<void*>(place)) U;
        }
        template <class U, class... Args>
        void construct(U* place, Args&&... args) {
            ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
        }
    };
    using FileBytes = std::vector<unsigned char, UnfilledAllocator<unsigned char>>;

    // The whole file, at most maximumFileBytes (else auditLogFull), unchanged in size while
    // it was read (else auditLogIntegrityFailure).
    [[nodiscard]] FileBytes readWholeFile(const UniqueFd& file) const;
    [[nodiscard]] std::uint64_t fileSize(const UniqueFd& file) const;
    // Whether the file holds exactly `first` followed by `second`, compared while it is
    // read in pieces: proving a file after a write costs no copy of it in memory.
    [[nodiscard]] bool holdsExactly(const UniqueFd& file, std::span<const unsigned char> first,
                                    std::span<const unsigned char> second = {}) const;
    // Exactly `length` bytes from `offset`; auditLogIntegrityFailure when the file ends first.
    [[nodiscard]] std::vector<unsigned char> readAt(const UniqueFd& file, std::uint64_t offset,
                                                    std::size_t length) const;
    // Whether the file ends at offset + bytes.size() and holds exactly `bytes` from `offset`:
    // proving an append costs a read of what was appended, whatever the file's length.
    [[nodiscard]] bool holdsAt(const UniqueFd& file, std::uint64_t offset, std::span<const unsigned char> bytes) const;
    // One write of the whole frame at the end of the slot file: a short write is
    // auditLogUnavailable, never continued, so a frame is not built from two writes.
    void appendFrame(const SlotFile& file, std::span<const unsigned char> frame) const;
    // Flushes the file's data and size to the disk.
    void synchronize(const UniqueFd& file) const;
    // Cuts the slot file back to size bytes and flushes it.
    void cutTail(const SlotFile& file, std::uint64_t size) const;

private:
    [[nodiscard]] UniqueFd openOrCreateFolder(const UniqueFd& parent, const std::string& name) const;

    UniqueFd support_;
    bool validNames_ = false;
    std::string applicationName_;
    std::string logFolderName_;
    std::string slotNames_[2];
    std::size_t maximumFileBytes_;
    AuditFileChangeGate& changes_;
};

}  // namespace hushwarden
