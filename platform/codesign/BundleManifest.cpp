/*
 * Turns a bundle folder into a sorted list of its folders and files, with modes and SHA-256
 * digests, and keeps that list inside the bundle as signed JSON. Sealing scans, encodes, signs and
 * writes. Checking goes the other way: readVerified reads the stored bytes, verifies the signature
 * and decodes the list, then matchesBundle scans the bundle afresh and compares. Both directions
 * rely on one canonical form, with entries in ascending path order and a single JSON spelling for
 * each list. Scanning and sealing throw CodeSigningError, while the reading side answers a bad
 * manifest with nullopt or false.
 */
#include "platform/codesign/BundleManifest.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/CodeSigningError.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/files/FileIdentity.h"

namespace hushwarden {

namespace {

using C = CodeSigningError::Code;

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string lowerHex(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Accepts exactly two lower-case digits for each byte. Upper case is refused, so a digest has just
// one accepted spelling, the one lowerHex writes.
std::optional<Sha256Digest> digestFromLowerHex(const std::string& text) {
    if (text.size() != kSha256DigestSize * 2) return std::nullopt;
    Sha256Digest digest{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        if (value < 0) return std::nullopt;
        // Even positions fill the high half of a byte and odd ones the low half: "a7" gives 10 <<
        // 4 = 160, then 160 | 7 = 167, which is 0xA7.
        digest[i / 2] = static_cast<unsigned char>(digest[i / 2] | (i % 2 == 0 ? value << 4 : value));
    }
    return digest;
}

// A name a bundle may hold: one component, no control character (so no newline can make
// a listing ambiguous), not "." or "..".
bool isBundleName(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/') return false;
    }
    return true;
}

// Checks each component between slashes. In "a//b" the middle one is empty, as is the first in
// "/a" and the last in "a/", so all three are refused, and ".." is refused at any level.
bool isBundlePath(std::string_view path) noexcept {
    if (path.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        if (!isBundleName(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
            return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Reads in chunks, so memory use does not grow with the file. Returns nullopt on a read error,
// never the digest of a part.
std::optional<Sha256Digest> hashOpenFile(const UniqueFd& file) {
    Sha256 hasher;
    std::vector<unsigned char> chunk(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hasher.update(std::span<const unsigned char>(chunk.data(), static_cast<std::size_t>(n)));
    }
    return hasher.finish();
}

// Appends everything below `folder` to `out`, each folder before its own content. `prefix` is the
// path from the bundle's root, empty at the top, and is used only to build names; files are opened
// relative to `folder`.
void scanFolder(const UniqueFd& folder, const std::string& prefix, std::size_t depth, std::vector<BundleEntry>& out) {
    if (depth > BundleManifest::kMaximumDepth) throw CodeSigningError(C::unsafeBundle);
    // Opening "." gives the listing a read position of its own, so `folder` stays unread and can
    // still be used for the lookups below.
    UniqueFd listing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) throw CodeSigningError(C::ioFailure);
    DirHandle dir(::fdopendir(listing.get()));
    if (!dir) throw CodeSigningError(C::ioFailure);
    (void)listing.release();  // the DIR owns it now

    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // Throwing here, not skipping, means that a name the manifest cannot express stops the
        // whole scan.
        if (!isBundleName(name)) throw CodeSigningError(C::unsafeBundle);
        names.emplace_back(name);
        // Checked for every name as it is read, so a huge folder is refused before its whole
        // listing is in memory.
        if (out.size() + names.size() > BundleManifest::kMaximumEntries) throw CodeSigningError(C::unsafeBundle);
    }
    if (errno != 0) throw CodeSigningError(C::ioFailure);
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        // The manifest cannot contain its own digest, so it is left out both when sealing and when
        // checking.
        if (path == BundleManifest::kManifestPath) continue;
        struct stat status{};
        // The type is taken without following links, so a link fails both tests below and the
        // bundle is refused.
        if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            throw CodeSigningError(C::ioFailure);
        }
        const auto mode = static_cast<std::uint32_t>(status.st_mode & 07777);
        if (S_ISDIR(status.st_mode)) {
            const UniqueFd child(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) throw CodeSigningError(C::ioFailure);
            out.push_back({path, BundleEntry::Type::directory, mode, std::nullopt});
            scanFolder(child, path, depth + 1, out);
        } else if (S_ISREG(status.st_mode)) {
            const UniqueFd file(
                ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat opened{};
            if (!file.valid() || ::fstat(file.get(), &opened) != 0) throw CodeSigningError(C::ioFailure);
            // The name may have been given to another file between fstatat and openat. The
            // recorded mode comes from the first and the digest from the second, so both must
            // concern the same inode.
            if (!FileIdentity::of(opened).sameInode(FileIdentity::of(status))) throw CodeSigningError(C::unsafeBundle);
            std::optional<Sha256Digest> digest = hashOpenFile(file);
            if (!digest) throw CodeSigningError(C::ioFailure);
            out.push_back({path, BundleEntry::Type::file, mode, digest});
        } else {
            throw CodeSigningError(C::unsafeBundle);
        }
    }
}

std::string typeName(BundleEntry::Type type) {
    switch (type) {
    case BundleEntry::Type::directory: return "directory";
    case BundleEntry::Type::file: return "file";
    }
    return "file";
}

UniqueFd openFolderAt(const UniqueFd& parent, std::string_view name) {
    const std::string text(name);
    return UniqueFd(::openat(parent.get(), text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool sameFileVersion(const struct stat& a, const struct stat& b) noexcept {
    return FileIdentity::of(a).unmodifiedExceptChangeTime(FileIdentity::of(b));
}

}  // namespace

// The second sort is needed because a walk by folders is not in path order: it yields "a", "a/x",
// "a.b", but "." sorts before "/", so by full path "a.b" comes before "a/x".
std::vector<BundleEntry> BundleManifest::scan(const UniqueFd& bundle) {
    std::vector<BundleEntry> entries;
    scanFolder(bundle, "", 0, entries);
    std::sort(entries.begin(), entries.end(), [](const BundleEntry& a, const BundleEntry& b) { return a.path < b.path; });
    return entries;
}

// The output depends only on the entries and their order, which lets decodeContent encode again
// and compare bytes. A digest is written only where there is one, so folders have three keys and
// files four.
std::string BundleManifest::encodeContent(const std::vector<BundleEntry>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const BundleEntry& entry : entries) {
        nlohmann::json item{{"mode", entry.mode}, {"path", entry.path}, {"type", typeName(entry.type)}};
        if (entry.sha256) item["sha256"] = lowerHex(*entry.sha256);
        list.push_back(std::move(item));
    }
    const nlohmann::json content{{"entries", std::move(list)}, {"version", kFormatVersion}};
    try {
        // Compact, keys in ascending order, "/" and non-ASCII written as they are.
        return content.dump();
    } catch (const nlohmann::json::exception&) {
        throw CodeSigningError(C::unsafeBundle);  // a name that is not UTF-8
    }
}

// Takes only text that encodeContent would produce itself, and returns nullopt for anything else.
// The checks on single fields come first, since the final comparison needs complete entries.
std::optional<std::vector<BundleEntry>> BundleManifest::decodeContent(std::string_view content) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and
    // fails the next test.
    const nlohmann::json json = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object() || json.size() != 2) return std::nullopt;
    const auto version = json.find("version");
    const auto list = json.find("entries");
    if (version == json.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != kFormatVersion) {
        return std::nullopt;
    }
    if (list == json.end() || !list->is_array() || list->size() > kMaximumEntries) return std::nullopt;

    std::vector<BundleEntry> entries;
    for (const nlohmann::json& item : *list) {
        if (!item.is_object()) return std::nullopt;
        const auto path = item.find("path");
        const auto type = item.find("type");
        const auto mode = item.find("mode");
        // The bound 07777 is the mask scanFolder applies, so a larger mode could not match any
        // scanned entry. Negative and fractional numbers are not unsigned and fail as well.
        if (path == item.end() || !path->is_string() || type == item.end() || !type->is_string() ||
            mode == item.end() || !mode->is_number_unsigned() || mode->get<std::uint64_t>() > 07777) {
            return std::nullopt;
        }
        BundleEntry entry{path->get<std::string>(), BundleEntry::Type::file, mode->get<std::uint32_t>(), std::nullopt};
        if (!isBundlePath(entry.path)) return std::nullopt;
        // Strictly ascending paths rule out duplicates. Sealed::find needs this order for its
        // binary search, and matchesBundle for comparing by position.
        if (!entries.empty() && !(entries.back().path < entry.path)) return std::nullopt;
        const std::string& typeText = type->get_ref<const std::string&>();
        if (typeText == "directory") {
            entry.type = BundleEntry::Type::directory;
            // Exactly mode, path and type: a folder carrying a digest, or any unknown key, is
            // refused.
            if (item.size() != 3) return std::nullopt;
        } else if (typeText == "file") {
            const auto sha = item.find("sha256");
            if (item.size() != 4 || sha == item.end() || !sha->is_string()) return std::nullopt;
            entry.sha256 = digestFromLowerHex(sha->get<std::string>());
            if (!entry.sha256) return std::nullopt;
        } else {
            return std::nullopt;
        }
        entries.push_back(std::move(entry));
    }
    try {
        // Extra spaces, repeated keys, another key order or needless escapes survive parsing but
        // not this comparison, so one list cannot be accepted in two spellings.
        if (encodeContent(entries) != content) return std::nullopt;
    } catch (const CodeSigningError&) {
        return std::nullopt;
    }
    return entries;
}

void BundleManifest::seal(const UniqueFd& bundle, std::string_view identifier, const P256PrivateKey& key) {
    const UniqueFd contents = openFolderAt(bundle, kContentsFolder);
    if (!contents.valid()) throw CodeSigningError(C::unsafeBundle);
    const std::string signatureFolder(kSignatureFolder);
    // A folder that already exists, as when a bundle is sealed again, is used as it is.
    if (::mkdirat(contents.get(), signatureFolder.c_str(), 0755) == 0) {
        // The same mode whatever the signing program's umask, so every build seals alike.
        if (::fchmodat(contents.get(), signatureFolder.c_str(), 0755, 0) != 0) throw CodeSigningError(C::ioFailure);
    } else if (errno != EEXIST) {
        throw CodeSigningError(C::ioFailure);
    }
    // mkdirat also reports EEXIST for a file or a link of that name; this open accepts neither.
    const UniqueFd signature = openFolderAt(contents, kSignatureFolder);
    if (!signature.valid()) throw CodeSigningError(C::unsafeBundle);

    // The scan has to come after the signature folder is created: the folder is an entry too, and
    // would otherwise turn up as an extra one when the bundle is checked.
    const std::string content = encodeContent(scan(bundle));
    const std::vector<unsigned char> signedManifest = CodeSigner::signedBytes(
        std::span(reinterpret_cast<const unsigned char*>(content.data()), content.size()), identifier, key);
    CodeSigner::writeFileAtomically(signature, kManifestName, signedManifest, 0644);
}

// Returns the raw signed bytes without judging them; readVerified checks the signature. A missing
// folder, an unsuitable file and a failed read all give nullopt.
std::optional<std::vector<unsigned char>> BundleManifest::readManifestBytes(const UniqueFd& bundle) {
    const UniqueFd contents = openFolderAt(bundle, kContentsFolder);
    if (!contents.valid()) return std::nullopt;
    const UniqueFd folder = openFolderAt(contents, kSignatureFolder);
    if (!folder.valid()) return std::nullopt;
    const std::string name(kManifestName);
    const UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;

    struct stat first{};
    // The type is checked on the open descriptor, so it concerns the very file that is read. A
    // second hard link is refused because the file could be changed through that other name, and
    // the size limit holds before the buffer is allocated.
    if (::fstat(file.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_nlink != 1 || first.st_size < 1 ||
        static_cast<std::uint64_t>(first.st_size) > kMaximumManifestSize) {
        return std::nullopt;
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(first.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // The file ended before the size fstat gave, so it was shortened in the meantime.
        if (n == 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    // Replaced, relinked or rewritten while we read: the bytes may belong to no single
    // version of the file.
    struct stat second{};
    struct stat named{};
    if (::fstat(file.get(), &second) != 0 || !sameFileVersion(first, second)) return std::nullopt;
    // The descriptor still reads the old file after a rename over its name, so the name has to be
    // looked up again.
    if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !FileIdentity::of(named).sameInode(FileIdentity::of(first))) {
        return std::nullopt;
    }
    return bytes;
}

// Binary search, valid because decodeContent accepts only ascending paths. The pointer refers into
// `entries` and is good only as long as that list is neither changed nor destroyed.
const BundleEntry* BundleManifest::Sealed::find(std::string_view path) const noexcept {
    const auto found = std::lower_bound(entries.begin(), entries.end(), path,
                                        [](const BundleEntry& entry, std::string_view p) { return entry.path < p; });
    return found != entries.end() && found->path == path ? &*found : nullptr;
}

std::optional<BundleManifest::Sealed> BundleManifest::readVerified(const UniqueFd& bundle, const TrustAnchors& anchors) {
    const std::optional<std::vector<unsigned char>> bytes = readManifestBytes(bundle);
    if (!bytes) return std::nullopt;
    std::size_t contentSize = 0;
    // The signature is verified before any JSON is parsed, and contentSize then limits decoding to
    // that many leading bytes.
    std::optional<VerifiedSignature> signature = verifySignedBytes(*bytes, anchors, &contentSize);
    if (!signature) return std::nullopt;
    std::optional<std::vector<BundleEntry>> entries =
        decodeContent(std::string_view(reinterpret_cast<const char*>(bytes->data()), contentSize));
    if (!entries) return std::nullopt;
    return Sealed{std::move(*signature), std::move(*entries)};
}

// Compares the lists position by position, which works because both are in path order: an added or
// missing entry changes the count, and a renamed one shows as a differing path. A scan that fails
// with CodeSigningError counts as no match.
bool BundleManifest::matchesBundle(const Sealed& sealed, const UniqueFd& bundle) {
    try {
        const std::vector<BundleEntry> present = scan(bundle);
        if (present.size() != sealed.entries.size()) return false;
        for (std::size_t i = 0; i < present.size(); ++i) {
            const BundleEntry& a = present[i];
            const BundleEntry& b = sealed.entries[i];
            // Comparing has_value here is what allows b.sha256 to be dereferenced below after
            // testing only a.sha256.
            if (a.path != b.path || a.type != b.type || a.mode != b.mode || a.sha256.has_value() != b.sha256.has_value()) {
                return false;
            }
            if (a.sha256 && !constantTimeEqual(*a.sha256, *b.sha256)) return false;
        }
        return true;
    } catch (const CodeSigningError&) {
        return false;
    }
}

}  // namespace hushwarden
