#include "platform/keychain/FileItemStore.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

#include "platform/base/SystemCalls.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden {

namespace {

constexpr std::string_view kKeychainFolder = FileItemStore::folderName;
constexpr std::array<unsigned char, 8> kMagic{'H', 'W', 'K', 'C', 'I', 'T', 'E', 'M'};
constexpr std::uint16_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 24;
constexpr mode_t kItemMode = 0600;

struct ItemHeader {
    ItemAccessibility accessibility = ItemAccessibility::whenUnlockedThisDeviceOnly;
    std::string label;
    std::uint64_t dataLength = 0;
};

struct OpenedItem {
    UniqueFd file;
    ItemHeader header;
};

// status is success exactly when item is present.
struct ItemLookup {
    std::int32_t status = KeychainStatus::success;
    std::optional<OpenedItem> item;
};

std::string hexName(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    name.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        name.push_back(kHex[b >> 4]);
        name.push_back(kHex[b & 0x0f]);
    }
    return name;
}

// What hexName can produce for a valid account: anything else in a service folder was
// put there by something other than this store.
bool isItemName(std::string_view name) noexcept {
    if (name.empty() || name.size() % 2 != 0 || name.size() > 2 * ItemStore::kMaxNameBytes) return false;
    for (const char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The account an item name stands for; the name has passed isItemName.
std::string accountOf(std::string_view name) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string account;
    account.reserve(name.size() / 2);
    for (std::size_t i = 0; i + 1 < name.size(); i += 2) {
        account.push_back(static_cast<char>((nibble(name[i]) << 4) | nibble(name[i + 1])));
    }
    return account;
}

void putBigEndian(unsigned char* out, std::uint64_t value, std::size_t width) noexcept {
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
}

std::uint64_t getBigEndian(const unsigned char* in, std::size_t width) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | in[i];
    return value;
}

// The data is secret, so the whole file image is built in SecretBytes and wiped after
// the write.
SecretBytes encodeItem(std::string_view label, ItemAccessibility accessibility, std::span<const unsigned char> data) {
    SecretBytes image(kHeaderSize + label.size() + data.size());
    unsigned char* out = image.mutableBytes().data();
    std::memcpy(out, kMagic.data(), kMagic.size());
    putBigEndian(out + 8, kFormatVersion, 2);
    out[10] = static_cast<unsigned char>(accessibility);
    out[11] = 0;
    putBigEndian(out + 12, label.size(), 4);
    putBigEndian(out + 16, data.size(), 8);
    if (!label.empty()) std::memcpy(out + kHeaderSize, label.data(), label.size());
    if (!data.empty()) std::memcpy(out + kHeaderSize + label.size(), data.data(), data.size());
    return image;
}

// Reads until the buffer is full or the file ends; returns how much was read.
std::size_t readInto(const UniqueFd& file, std::span<unsigned char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("read");
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

// Reads the header from the start of a freshly opened item; nothing when it is not one
// of ours. The lengths must account for the file's size exactly, so a damaged length can
// neither make us allocate what the file does not hold nor hide bytes after the data.
std::optional<ItemHeader> readHeader(const UniqueFd& file) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throwErrno("fstat");
    std::array<unsigned char, kHeaderSize> fixed{};
    if (readInto(file, fixed) != fixed.size()) return std::nullopt;
    if (std::memcmp(fixed.data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
    if (getBigEndian(fixed.data() + 8, 2) != kFormatVersion) return std::nullopt;
    const auto accessibility = static_cast<ItemAccessibility>(fixed[10]);
    if (!ItemStore::validAccessibility(accessibility) || fixed[11] != 0) return std::nullopt;
    const std::uint64_t labelLength = getBigEndian(fixed.data() + 12, 4);
    const std::uint64_t dataLength = getBigEndian(fixed.data() + 16, 8);
    if (labelLength > ItemStore::kMaxLabelBytes) return std::nullopt;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (fileSize < kHeaderSize + labelLength || fileSize - kHeaderSize - labelLength != dataLength) {
        return std::nullopt;
    }

    ItemHeader header;
    header.accessibility = accessibility;
    header.dataLength = dataLength;
    header.label.resize(labelLength);
    std::span<unsigned char> labelBytes(reinterpret_cast<unsigned char*>(header.label.data()), header.label.size());
    if (readInto(file, labelBytes) != labelBytes.size()) return std::nullopt;
    return header;
}

// Continues after the header; at most cap + 1 bytes. Nothing when the file is shorter
// than its header says (rewritten in place behind our back).
std::optional<SecretBytes> readData(const UniqueFd& file, const ItemHeader& header, std::size_t cap) {
    const std::uint64_t length = header.dataLength;
    const std::size_t wanted = length > cap ? cap + 1 : static_cast<std::size_t>(length);
    SecretBytes data(wanted);
    if (readInto(file, data.mutableBytes()) != wanted) return std::nullopt;
    return data;
}

// What copy and copyAll hand out: the label and at most cap + 1 bytes of data.
struct ReadItem {
    ItemAccessibility accessibility = ItemAccessibility::whenUnlockedThisDeviceOnly;
    std::string label;
    SecretBytes data;
};

// The header, label and data of a freshly opened item in one read when the whole file
// fits within what the caller may take: every judgement of readHeader and readData is
// made on the same bytes, only the system calls between them are saved. Anything larger
// takes the step-by-step path, which stops reading at the cap. Nothing when the file is
// not one of ours or is shorter than its size said. judged: the status the open judged
// the file on, whose size is the file's as of that judgement.
std::optional<ReadItem> readWholeItem(const UniqueFd& file, const FileIdentity& judged, std::size_t cap,
                                     SecretBytes* keptImage = nullptr) {
    const auto fileSize = static_cast<std::uint64_t>(judged.size);
    if (judged.size < 0 || fileSize > kHeaderSize + ItemStore::kMaxLabelBytes + static_cast<std::uint64_t>(cap)) {
        std::optional<ItemHeader> header = readHeader(file);
        if (!header) return std::nullopt;
        std::optional<SecretBytes> data = readData(file, *header, cap);
        if (!data) return std::nullopt;
        return ReadItem{header->accessibility, std::move(header->label), std::move(*data)};
    }
    // The image holds the data, which is secret: SecretBytes from the first byte.
    SecretBytes image(static_cast<std::size_t>(fileSize));
    if (readInto(file, image.mutableBytes()) != image.size() || image.size() < kHeaderSize) return std::nullopt;
    const unsigned char* fixed = image.expose().data();
    if (std::memcmp(fixed, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
    if (getBigEndian(fixed + 8, 2) != kFormatVersion) return std::nullopt;
    const auto accessibility = static_cast<ItemAccessibility>(fixed[10]);
    if (!ItemStore::validAccessibility(accessibility) || fixed[11] != 0) return std::nullopt;
    const std::uint64_t labelLength = getBigEndian(fixed + 12, 4);
    const std::uint64_t dataLength = getBigEndian(fixed + 16, 8);
    if (labelLength > ItemStore::kMaxLabelBytes) return std::nullopt;
    if (fileSize < kHeaderSize + labelLength || fileSize - kHeaderSize - labelLength != dataLength) {
        return std::nullopt;
    }
    const std::span<const unsigned char> bytes = image.expose();
    const std::span<const unsigned char> labelBytes = bytes.subspan(kHeaderSize, labelLength);
    std::string label(reinterpret_cast<const char*>(labelBytes.data()), labelBytes.size());
    // As readData: more than cap is handed on as cap + 1 bytes, for the caller to refuse.
    const std::size_t wanted = dataLength > cap ? cap + 1 : static_cast<std::size_t>(dataLength);
    ReadItem item{accessibility, std::move(label), SecretBytes::copyOf(bytes.subspan(kHeaderSize + labelLength, wanted))};
    if (keptImage != nullptr) *keptImage = std::move(image);
    return item;
}

// Absent answers itemNotFound, a header not ours malformedItem. A link, another type or
// a file that is not private throws SafeFilesError(unsafeObject) from the open itself.
ItemLookup openItem(const UniqueFd& serviceFolder, const std::string& name) {
    std::optional<UniqueFd> file = SafeFiles::openRegularFileIfExists(serviceFolder, name);
    if (!file) return {KeychainStatus::itemNotFound, std::nullopt};
    std::optional<ItemHeader> header = readHeader(*file);
    if (!header) return {KeychainStatus::malformedItem, std::nullopt};
    return {KeychainStatus::success, OpenedItem{std::move(*file), std::move(*header)}};
}

// A folder that must already hold the item: nothing when it is missing, which the
// caller reports as itemNotFound. An unsafe folder throws.
std::optional<UniqueFd> openExistingFolder(const UniqueFd& parent, std::string_view name) {
    try {
        return SafeFiles::openDirectoryAt(parent, name);
    } catch (const SafeFilesError& e) {
        if (e.code() == SafeFilesError::Code::notFound) return std::nullopt;
        throw;
    }
}

// A folder's inode and birth time: a folder removed and made again is another folder even
// when it gets the old inode number back. Nothing when the file system keeps no birth time.
std::optional<FileItemStore::FolderBirth> birthOf(const UniqueFd& folder) {
    struct statx status {};
    if (::statx(folder.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &status) != 0) {
        return std::nullopt;
    }
    if ((status.stx_mask & (STATX_INO | STATX_BTIME)) != (STATX_INO | STATX_BTIME)) return std::nullopt;
    return FileItemStore::FolderBirth{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino,
                                      status.stx_btime.tv_sec, status.stx_btime.tv_nsec};
}

struct DirectoryStreamCloser {
    void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryStreamCloser>;

// A listing of a folder this call already opened and judged. The stream gets its own
// descriptor, since closedir closes it, and starts from the beginning because a
// duplicate shares the original's offset.
DirectoryStream openListing(const UniqueFd& folder) {
    UniqueFd copy(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) throwErrno("fcntl");
    DirectoryStream stream(::fdopendir(copy.get()));
    if (!stream) throwErrno("fdopendir");
    static_cast<void>(copy.release());
    ::rewinddir(stream.get());
    return stream;
}

std::int32_t statusFor(const SafeFilesError& e) noexcept {
    using C = SafeFilesError::Code;
    switch (e.code()) {
    case C::invalidName: return KeychainStatus::invalidParameter;
    case C::unsafeObject: return KeychainStatus::malformedItem;
    case C::alreadyExists: return KeychainStatus::duplicateItem;
    // A folder vanishing under us, a file rewritten between our check and our rename:
    // the write did not happen, which is what the I/O status promises.
    case C::notFound:
    case C::tooLarge:
    case C::changed:
    case C::ioFailure: return KeychainStatus::ioFailure;
    }
    return KeychainStatus::ioFailure;
}

template <class Result>
Result failed(std::int32_t status) {
    if constexpr (std::is_same_v<Result, std::int32_t>) {
        return status;
    } else if constexpr (std::is_same_v<Result, HeldItemList>) {
        Result result;
        result.list.status = status;
        return result;
    } else if constexpr (std::is_same_v<Result, HeldItem>) {
        Result result;
        result.copy.status = status;
        return result;
    } else {
        Result result;
        result.status = status;
        return result;
    }
}

// The one place failures become statuses: callers of an item store never see an
// exception other than memory exhaustion.
template <class Body>
auto reportingStatus(Body&& body) -> decltype(body()) {
    using Result = decltype(body());
    try {
        return body();
    } catch (const SafeFilesError& e) {
        return failed<Result>(statusFor(e));
    } catch (const std::system_error&) {
        return failed<Result>(KeychainStatus::ioFailure);
    }
}

// The status of name in dir, not following a link; nothing when it cannot be had (gone,
// among others).
std::optional<FileIdentity> identityAt(const UniqueFd& dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileIdentity::of(st);
}

// The coarse clock the kernel stamps change times from. Read through the vDSO: no
// system call.
struct timespec coarseNow() noexcept {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// Whether a status taken after `before` can show every later change of the file. Any
// change stamps the change time with the clock at that moment, at least `before`; it is
// only told apart when the status already held was older still, by more than the file
// system's resolution (a whole second where nanoseconds are not kept, 2 s for the
// coarsest). A status judged while the file was being changed is not settled: the same
// change time can then come back after a second change, so the bytes are compared too.
bool settledBefore(const FileIdentity& judged, const struct timespec& before) noexcept {
    const std::int64_t marginNanoseconds = judged.changedNanoseconds == 0 ? 2'000'000'000 : 20'000'000;
    const std::int64_t changed = judged.changedSeconds * 1'000'000'000 + judged.changedNanoseconds;
    const std::int64_t then = static_cast<std::int64_t>(before.tv_sec) * 1'000'000'000 + before.tv_nsec;
    return changed + marginNanoseconds <= then;
}

// The items of one service folder as holdAll read them, with the folders on the way, all
// kept open. A later look compares the status under each name with the status judged
// (one fstatat per item), so a file renamed over a name, rewritten in place, relinked,
// re-moded, re-owned or given an ACL shows as a change, and so does a folder swapped.
// What the status cannot tell alone, because it was judged while the file was still
// being changed, is settled by the held descriptors: the bytes compared with pread and
// the file judged again, without a name lookup.
class FileHeldItems final : public HeldItems {
public:
    struct Folder {
        UniqueFd fd;
        FileIdentity judged;
        bool settled = false;
    };
    struct Item {
        std::string name;
        UniqueFd file;
        FileIdentity judged;
        bool settled = false;
        SecretBytes image;  // the whole file as read, kept only when not settled
    };

    // wholeService: the held items are all of the service's, and a name added or removed
    // counts as a change; otherwise only the held names are looked at.
    FileHeldItems(const UniqueFd& supportRoot, std::shared_mutex& mutex, std::string serviceName, Folder keychain,
                  Folder service, std::vector<Item> items, bool wholeService = true)
        : supportRoot_(supportRoot),
          mutex_(mutex),
          serviceName_(std::move(serviceName)),
          keychain_(std::move(keychain)),
          service_(std::move(service)),
          items_(std::move(items)),
          wholeService_(wholeService) {
        std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    }

    bool unchanged() override {
        try {
            const std::shared_lock lock(mutex_);
            if (!folderStillHeld(supportRoot_, std::string(kKeychainFolder), keychain_)) return false;
            if (!folderStillHeld(keychain_.fd, serviceName_, service_)) return false;
            // A folder whose status moved may have gained or lost entries: a whole service's
            // names are listed again on the held descriptor. A single held item needs no
            // list; the folder was judged again just above.
            if (!service_.settled && wholeService_ && !sameNames()) return false;
            return std::all_of(items_.begin(), items_.end(), [this](const Item& item) { return itemStillHeld(item); });
        } catch (...) {
            return false;
        }
    }

private:
    static bool folderStillHeld(const UniqueFd& parent, const std::string& name, const Folder& folder) {
        const std::optional<FileIdentity> now = identityAt(parent, name);
        if (!now || !now->unmodified(folder.judged)) return false;
        return folder.settled || FileDescriptorSecurityPolicy::isPrivateDirectory(
                                     folder.fd.get(), FileDescriptorSecurityPolicy::processUser());
    }

    bool itemStillHeld(const Item& item) const {
        const std::optional<FileIdentity> now = identityAt(service_.fd, item.name);
        if (!now || !now->unmodified(item.judged)) return false;
        if (item.settled) return true;
        if (item.image.empty() || !FileDescriptorSecurityPolicy::isPrivateRegularFile(
                                      item.file.get(), FileDescriptorSecurityPolicy::processUser())) {
            return false;
        }
        SecretBytes bytes(item.image.size());
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            const ssize_t n = ::pread(item.file.get(), bytes.mutableBytes().data() + filled, bytes.size() - filled,
                                      static_cast<off_t>(filled));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            filled += static_cast<std::size_t>(n);
        }
        return bytes == item.image;
    }

    bool sameNames() const {
        const uid_t user = FileDescriptorSecurityPolicy::processUser();
        if (!FileDescriptorSecurityPolicy::isPrivateDirectory(service_.fd.get(), user)) return false;
        const DirectoryStream listing = openListing(service_.fd);
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) {
                if (errno != 0) return false;
                break;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == ".." || SafeFiles::isTemporaryName(name)) continue;
            if (names.size() >= items_.size()) return false;
            names.emplace_back(name);
        }
        std::sort(names.begin(), names.end());
        return std::equal(names.begin(), names.end(), items_.begin(), items_.end(),
                          [](const std::string& name, const Item& item) { return name == item.name; });
    }

    const UniqueFd& supportRoot_;
    std::shared_mutex& mutex_;
    std::string serviceName_;
    Folder keychain_;
    Folder service_;
    std::vector<Item> items_;
    bool wholeService_;
};

// A folder as a hold keeps it: its status judged now, and whether that status can show
// every change after `before`.
FileHeldItems::Folder heldFolder(UniqueFd fd, const struct timespec& before) {
    const FileIdentity judged = SafeFiles::identityOf(fd);
    return FileHeldItems::Folder{std::move(fd), judged, settledBefore(judged, before)};
}

}  // namespace

// The last descriptor of an item that an update replaced, once closed, frees the old
// file's inode and blocks, and on a disk mounted to discard freed blocks that close waits
// for the device. Nothing depends on when that happens (the name already leads to the new
// file, which is durable): the descriptors are closed here, on a thread of their own,
// instead of inside the update its caller waits for.
class FileItemStore::ReplacedFiles {
public:
    ReplacedFiles() : thread_([this] { run(); }) {}
    ~ReplacedFiles() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;

    void free(UniqueFd file) {
        {
            const std::lock_guard lock(mutex_);
            pending_.push_back(std::move(file));
        }
        wake_.notify_one();
    }

private:
    void run() noexcept {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            std::vector<UniqueFd> closing;
            closing.swap(pending_);
            lock.unlock();
            closing.clear();
            lock.lock();
            if (stopping_ && pending_.empty()) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<UniqueFd> pending_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts after the members it uses exist
};

FileItemStore::FileItemStore(UniqueFd supportRoot) noexcept : supportRoot_(std::move(supportRoot)) {}

FileItemStore::~FileItemStore() = default;

// Creates the folder when missing and makes its entry durable in the parent. The parent
// is synced even when the folder already existed: a writer that crashed between its
// mkdir and its fsync leaves an entry that is visible but could still vanish, and with
// it every item we are about to report durable. Once synced, the entry stays durable for
// as long as the same folder sits in the same parent, so later adds skip the sync; a
// folder or parent made anew (another inode or birth time) is synced again.
UniqueFd FileItemStore::ensureDurableFolder(const UniqueFd& parent, std::string_view name) {
    UniqueFd folder = SafeFiles::ensureDirectoryAt(parent, name, 0700);
    const std::optional<FolderBirth> parentBirth = birthOf(parent);
    const std::optional<FolderBirth> folderBirth = birthOf(folder);
    const bool known = parentBirth && folderBirth &&
                       std::find(durableFolders_.begin(), durableFolders_.end(),
                                 std::pair{*parentBirth, *folderBirth}) != durableFolders_.end();
    if (!known) {
        fsyncOrThrow(parent);
        if (parentBirth && folderBirth) durableFolders_.emplace_back(*parentBirth, *folderBirth);
    }
    return folder;
}

std::int32_t FileItemStore::add(std::string_view service, std::string_view account, std::string_view label,
                                ItemAccessibility accessibility, std::span<const unsigned char> data) {
    if (!validName(service) || !validName(account) || !validLabel(label) || !validAccessibility(accessibility)) {
        return KeychainStatus::invalidParameter;
    }
    return reportingStatus([&]() -> std::int32_t {
        const SecretBytes image = encodeItem(label, accessibility, data);
        const std::string name = hexName(account);
        const std::unique_lock lock(mutex_);
        const UniqueFd keychain = ensureDurableFolder(supportRoot_, kKeychainFolder);
        const UniqueFd serviceFolder = ensureDurableFolder(keychain, hexName(service));
        (void)SafeFiles::removeTemporaries(serviceFolder);
        try {
            SafeFiles::writeFileAtomically(serviceFolder, name, image.expose(), kItemMode,
                                           SafeFiles::ReplaceMode::addOnly);
        } catch (const SafeFilesError& e) {
            if (e.code() != SafeFilesError::Code::alreadyExists) throw;
            // The name is taken. Say whether by an item or by something planted in its
            // place, which must not pass for an ordinary duplicate.
            if (openItem(serviceFolder, name).status == KeychainStatus::malformedItem) {
                return KeychainStatus::malformedItem;
            }
            return KeychainStatus::duplicateItem;
        }
        return KeychainStatus::success;
    });
}

std::int32_t FileItemStore::update(std::string_view service, std::string_view account, std::string_view label,
                                   std::span<const unsigned char> data) {
    return replaceItem(service, account, label, data, SafeFiles::FolderSync::now);
}

// The folder sync of the next write into the service folder makes this one durable too.
std::int32_t FileItemStore::updateUntilNextWrite(std::string_view service, std::string_view account,
                                                 std::string_view label, std::span<const unsigned char> data) {
    return replaceItem(service, account, label, data, SafeFiles::FolderSync::byNextWrite);
}

std::int32_t FileItemStore::updateSkippingLeftovers(std::string_view service, std::string_view account,
                                                   std::string_view label, std::span<const unsigned char> data) {
    return replaceItem(service, account, label, data, SafeFiles::FolderSync::now, false);
}

std::int32_t FileItemStore::replaceItem(std::string_view service, std::string_view account, std::string_view label,
                                        std::span<const unsigned char> data, SafeFiles::FolderSync folderSync,
                                        bool clearLeftovers) {
    if (!validName(service) || !validName(account) || !validLabel(label)) return KeychainStatus::invalidParameter;
    return reportingStatus([&]() -> std::int32_t {
        const std::string name = hexName(account);
        const std::unique_lock lock(mutex_);
        const std::optional<UniqueFd> keychain = openExistingFolder(supportRoot_, kKeychainFolder);
        if (!keychain) return KeychainStatus::itemNotFound;
        const std::optional<UniqueFd> serviceFolder = openExistingFolder(*keychain, hexName(service));
        if (!serviceFolder) return KeychainStatus::itemNotFound;
        if (clearLeftovers) (void)SafeFiles::removeTemporaries(*serviceFolder);
        ItemLookup existing = openItem(*serviceFolder, name);
        if (!existing.item) return existing.status;
        // The rename must replace the item we judged: if the name now leads elsewhere or
        // is gone (another process ignoring the store lock), the update fails instead of
        // replacing a stranger's file or adding an item.
        const FileIdentity current = SafeFiles::identityOf(existing.item->file);
        const SecretBytes image = encodeItem(label, existing.item->header.accessibility, data);
        SafeFiles::writeFileAtomically(*serviceFolder, name, image.expose(), kItemMode,
                                       SafeFiles::ReplaceMode::replace, current, nullptr, folderSync);
        try {
            if (!replaced_) replaced_ = std::make_unique<ReplacedFiles>();
            replaced_->free(std::move(existing.item->file));
        } catch (...) {
            // No thread to hand it to: the old file is freed here, as it always could be.
        }
        return KeychainStatus::success;
    });
}

ItemCopyResult FileItemStore::copy(std::string_view service, std::string_view account, std::size_t cap) {
    if (!validName(service) || !validName(account)) return {KeychainStatus::invalidParameter, std::nullopt};
    return reportingStatus([&]() -> ItemCopyResult {
        const std::shared_lock lock(mutex_);
        const std::optional<UniqueFd> keychain = openExistingFolder(supportRoot_, kKeychainFolder);
        if (!keychain) return {KeychainStatus::itemNotFound, std::nullopt};
        const std::optional<UniqueFd> serviceFolder = openExistingFolder(*keychain, hexName(service));
        if (!serviceFolder) return {KeychainStatus::itemNotFound, std::nullopt};
        FileIdentity judged;
        std::optional<UniqueFd> file = SafeFiles::openRegularFileIfExists(*serviceFolder, hexName(account), judged);
        if (!file) return {KeychainStatus::itemNotFound, std::nullopt};
        std::optional<ReadItem> item = readWholeItem(*file, judged, cap);
        if (!item) return {KeychainStatus::malformedItem, std::nullopt};
        return {KeychainStatus::success, StoredItem{std::move(item->label), item->accessibility, std::move(item->data)}};
    });
}

HeldItem FileItemStore::holdItem(std::string_view service, std::string_view account, std::size_t cap) {
    if (!validName(service) || !validName(account)) return {{KeychainStatus::invalidParameter, std::nullopt}, nullptr};
    return reportingStatus([&]() -> HeldItem {
        // As holdAll: what a later look can rely on is measured from before any judgement.
        const struct timespec before = coarseNow();
        const std::shared_lock lock(mutex_);
        const auto notFound = [] { return HeldItem{{KeychainStatus::itemNotFound, std::nullopt}, nullptr}; };
        std::optional<UniqueFd> keychainFd = openExistingFolder(supportRoot_, kKeychainFolder);
        if (!keychainFd) return notFound();
        FileHeldItems::Folder keychain = heldFolder(std::move(*keychainFd), before);
        const std::string serviceName = hexName(service);
        std::optional<UniqueFd> serviceFd = openExistingFolder(keychain.fd, serviceName);
        if (!serviceFd) return notFound();
        FileHeldItems::Folder serviceFolder = heldFolder(std::move(*serviceFd), before);
        FileHeldItems::Item heldItem;
        heldItem.name = hexName(account);
        std::optional<UniqueFd> file =
            SafeFiles::openRegularFileIfExists(serviceFolder.fd, heldItem.name, heldItem.judged);
        if (!file) return notFound();
        heldItem.settled = settledBefore(heldItem.judged, before);
        SecretBytes image;
        std::optional<ReadItem> item = readWholeItem(*file, heldItem.judged, cap, &image);
        if (!item) return {{KeychainStatus::malformedItem, std::nullopt}, nullptr};
        if (!heldItem.settled) heldItem.image = std::move(image);
        heldItem.file = std::move(*file);
        std::vector<FileHeldItems::Item> items;
        items.push_back(std::move(heldItem));
        HeldItem result{{KeychainStatus::success,
                         StoredItem{std::move(item->label), item->accessibility, std::move(item->data)}},
                        nullptr};
        result.held = std::make_unique<FileHeldItems>(supportRoot_, mutex_, serviceName, std::move(keychain),
                                                      std::move(serviceFolder), std::move(items), false);
        return result;
    });
}

// One reading of a service folder for both: the held descriptors simply close here.
ItemListResult FileItemStore::copyAll(std::string_view service, std::size_t maxItems, std::size_t perItemCap) {
    return holdAll(service, maxItems, perItemCap).list;
}

HeldItemList FileItemStore::holdAll(std::string_view service, std::size_t maxItems, std::size_t perItemCap) {
    if (!validName(service)) return {{KeychainStatus::invalidParameter, {}, {}}, nullptr};
    return reportingStatus([&]() -> HeldItemList {
        // Before anything is judged: what a later look can rely on is measured from here.
        const struct timespec before = coarseNow();
        const std::shared_lock lock(mutex_);
        std::optional<UniqueFd> keychainFd = openExistingFolder(supportRoot_, kKeychainFolder);
        if (!keychainFd) return {{KeychainStatus::itemNotFound, {}, {}}, nullptr};
        FileHeldItems::Folder keychain = heldFolder(std::move(*keychainFd), before);
        const std::string serviceName = hexName(service);
        std::optional<UniqueFd> serviceFd = openExistingFolder(keychain.fd, serviceName);
        if (!serviceFd) return {{KeychainStatus::itemNotFound, {}, {}}, nullptr};
        FileHeldItems::Folder serviceFolder = heldFolder(std::move(*serviceFd), before);

        HeldItemList result;
        std::vector<FileHeldItems::Item> items;
        const DirectoryStream listing = openListing(serviceFolder.fd);
        while (result.list.items.size() <= maxItems) {
            errno = 0;
            const dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) {
                if (errno != 0) throwErrno("readdir");
                break;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == ".." || SafeFiles::isTemporaryName(name)) continue;
            if (!isItemName(name)) return {{KeychainStatus::malformedItem, {}, {}}, nullptr};
            FileHeldItems::Item heldItem;
            std::optional<UniqueFd> file = SafeFiles::openRegularFileIfExists(serviceFolder.fd, name, heldItem.judged);
            if (!file) continue;
            heldItem.settled = settledBefore(heldItem.judged, before);
            SecretBytes image;
            std::optional<ReadItem> item = readWholeItem(*file, heldItem.judged, perItemCap, &image);
            if (!item) return {{KeychainStatus::malformedItem, {}, {}}, nullptr};
            if (!heldItem.settled) heldItem.image = std::move(image);
            heldItem.name = std::string(name);
            heldItem.file = std::move(*file);
            result.list.items.push_back(std::move(item->data));
            result.list.accounts.push_back(accountOf(name));
            items.push_back(std::move(heldItem));
        }
        if (result.list.items.empty()) {
            result.list.status = KeychainStatus::itemNotFound;
            return result;
        }
        result.held = std::make_unique<FileHeldItems>(supportRoot_, mutex_, serviceName, std::move(keychain),
                                                      std::move(serviceFolder), std::move(items));
        return result;
    });
}

void FileItemStore::clearLeftovers(std::string_view service) noexcept {
    if (!validName(service)) return;
    try {
        const std::unique_lock lock(mutex_);
        const std::optional<UniqueFd> keychain = openExistingFolder(supportRoot_, kKeychainFolder);
        if (!keychain) return;
        const std::optional<UniqueFd> serviceFolder = openExistingFolder(*keychain, hexName(service));
        if (serviceFolder) (void)SafeFiles::removeTemporaries(*serviceFolder);
    } catch (...) {
        // An unsafe folder is said by the read that follows; no memory: left for the next write.
    }
}

std::int32_t FileItemStore::remove(std::string_view service, std::string_view account) {
    if (!validName(service) || !validName(account)) return KeychainStatus::invalidParameter;
    return reportingStatus([&]() -> std::int32_t {
        const std::string name = hexName(account);
        const std::unique_lock lock(mutex_);
        const std::optional<UniqueFd> keychain = openExistingFolder(supportRoot_, kKeychainFolder);
        if (!keychain) return KeychainStatus::itemNotFound;
        const std::optional<UniqueFd> serviceFolder = openExistingFolder(*keychain, hexName(service));
        if (!serviceFolder) return KeychainStatus::itemNotFound;
        (void)SafeFiles::removeTemporaries(*serviceFolder);
        // Only a sound item is deleted: removing something planted in its place would
        // erase the evidence of tampering and let the next add paper over it.
        const ItemLookup existing = openItem(*serviceFolder, name);
        if (!existing.item) return existing.status;
        const FileIdentity current = SafeFiles::identityOf(existing.item->file);
        if (!SafeFiles::removeFileAt(*serviceFolder, name, current)) return KeychainStatus::itemNotFound;
        return KeychainStatus::success;
    });
}

}  // namespace hushwarden
