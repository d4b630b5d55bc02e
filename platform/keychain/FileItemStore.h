#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/files/SafeFiles.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden {

// Items as files: supportRoot/Keychain/<hex(service)>/<hex(account)>, lower-case hex so
// any service or account is one safe name. Folders are 0700, files 0600, and every one
// is reached through SafeFiles relative to the support root and judged on its
// descriptor at every call, so a folder or item made readable, linked or swapped since
// the last call is refused (malformedItem) rather than used.
//
// An item file is a header and the data, integers big-endian:
//
//   8  magic "HWKCITEM"
//   2  format version, 1
//   1  accessibility (ItemAccessibility)
//   1  reserved, 0
//   4  label length L, at most ItemStore::kMaxLabelBytes
//   8  data length D
//   L  label
//   D  data, and nothing after it
//
// Writes go through SafeFiles::writeFileAtomically: a temporary file, fsync, a rename
// (renameat2 RENAME_NOREPLACE to add, a plain rename to update), fsync of the folder
// (after updateUntilNextWrite, left to the next write into it); a folder created on the
// way is made durable in its parent too. Temporaries left by a
// crash are never taken for items, and every write first removes those of its service
// folder: a write runs under the caller's file lock (below), so a temporary found then
// belongs to a writer that was killed, not to one still at work.
//
// The Keychain and service folders are created by the first add that needs them; reads
// of a missing folder answer itemNotFound.
//
// Within this process writes exclude each other and every read, and reads share: an
// update's "still the item we judged" check and its rename must not interleave with a
// remove, and a reader must never judge a file that a concurrent update or remove just
// unlinked (its link count drops to 0, which the private-file check rightly refuses, and
// a benign race would look like tampering). Across processes the same holds only under
// the caller's file lock, which every caller of the store takes.
class FileItemStore final : public ItemStore {
public:
    // The folder below the support root that holds every item.
    static constexpr std::string_view folderName = "Keychain";

    // supportRoot: the open support-root folder, already walked and judged by the caller. Nothing is touched until the first call.
    explicit FileItemStore(UniqueFd supportRoot) noexcept;
    // Waits until the items that updates replaced are freed.
    ~FileItemStore() override;
    FileItemStore(const FileItemStore&) = delete;
    FileItemStore& operator=(const FileItemStore&) = delete;

    [[nodiscard]] std::int32_t add(std::string_view service, std::string_view account, std::string_view label,
                                   ItemAccessibility accessibility, std::span<const unsigned char> data) override;
    [[nodiscard]] std::int32_t update(std::string_view service, std::string_view account, std::string_view label,
                                      std::span<const unsigned char> data) override;
    [[nodiscard]] std::int32_t updateUntilNextWrite(std::string_view service, std::string_view account,
                                                    std::string_view label,
                                                    std::span<const unsigned char> data) override;
    // Leaves the listing of the folder for leftovers to the caller's earlier update.
    [[nodiscard]] std::int32_t updateSkippingLeftovers(std::string_view service, std::string_view account,
                                                       std::string_view label,
                                                       std::span<const unsigned char> data) override;
    void clearLeftovers(std::string_view service) noexcept override;
    [[nodiscard]] ItemCopyResult copy(std::string_view service, std::string_view account, std::size_t cap) override;
    [[nodiscard]] ItemListResult copyAll(std::string_view service, std::size_t maxItems,
                                         std::size_t perItemCap) override;
    // As copyAll, with every item and both folders kept open until the answer's held
    // items go; their unchanged() looks at the status under each name (one fstatat an
    // item) and needs no item read again. The store must outlive them.
    [[nodiscard]] HeldItemList holdAll(std::string_view service, std::size_t maxItems,
                                       std::size_t perItemCap) override;
    // As copy, with the item and both folders kept open in the same way. Any change in
    // the item's folder counts, as for holdAll; only its names are not compared.
    [[nodiscard]] HeldItem holdItem(std::string_view service, std::string_view account, std::size_t cap) override;
    [[nodiscard]] std::int32_t remove(std::string_view service, std::string_view account) override;

    // Where a folder came from: its inode and when it was made.
    struct FolderBirth {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
        friend bool operator==(const FolderBirth&, const FolderBirth&) noexcept = default;
    };

private:
    class ReplacedFiles;

    [[nodiscard]] std::int32_t replaceItem(std::string_view service, std::string_view account, std::string_view label,
                                           std::span<const unsigned char> data, SafeFiles::FolderSync folderSync,
                                           bool clearLeftovers = true);
    [[nodiscard]] UniqueFd ensureDurableFolder(const UniqueFd& parent, std::string_view name);

    UniqueFd supportRoot_;
    std::shared_mutex mutex_;
    // Folders (with their parent) whose entries this store has made durable; guarded by
    // mutex_ held exclusively, as every write holds it.
    std::vector<std::pair<FolderBirth, FolderBirth>> durableFolders_;
    // Made by the first update; guarded by mutex_ held exclusively until then.
    std::unique_ptr<ReplacedFiles> replaced_;
};

}  // namespace hushwarden
