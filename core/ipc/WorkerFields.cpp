/*
 * Encodes and decodes the workers' fields as a flat run of bytes with no tags or type marks.
 * Writer and reader therefore have to name the same fields in the same order and widths, and a
 * change to one needs the same change in the other. Composite values are built from number() and
 * field(), so the reader's bounds checks sit in those two methods. A failure there is remembered,
 * which lets a caller read a whole message and test it once at the end.
 */
#include "core/ipc/WorkerFields.h"

#include <array>

namespace hushwarden {

// Only the low `width` bytes are kept: 258 with width 4 becomes 02 01 00 00. The width may be at
// most 8, because shifting a 64-bit value by 64 or more is undefined.
WorkerFieldWriter& WorkerFieldWriter::number(std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes_.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return *this;
}

// "ab" becomes 02 00 00 00 61 62. The length has four bytes, so a value must be shorter than 4
// GiB.
WorkerFieldWriter& WorkerFieldWriter::field(std::span<const unsigned char> value) {
    number(value.size(), 4);
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
}

WorkerFieldWriter& WorkerFieldWriter::text(std::string_view value) {
    return field(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(value.data()), value.size()));
}

WorkerFieldWriter& WorkerFieldWriter::directory(const ScopedDirectory& directory) {
    return text(directory.canonicalPath).number(directory.deviceID, 8).number(directory.inode, 8);
}

// Takes 73 bytes without a digest: 72 of fixed numbers and one flag byte. A digest adds its 32
// bytes, giving 105. Signed values travel as their 64-bit two's complement pattern, so -1 is eight
// FF bytes and the reader's cast restores it.
WorkerFieldWriter& WorkerFieldWriter::identity(const FileIdentity& identity) {
    number(identity.device, 8).number(identity.inode, 8).number(identity.mode, 4).number(identity.owner, 4);
    number(identity.linkCount, 8).number(static_cast<std::uint64_t>(identity.size), 8);
    number(static_cast<std::uint64_t>(identity.modifiedSeconds), 8);
    number(static_cast<std::uint64_t>(identity.modifiedNanoseconds), 8);
    number(static_cast<std::uint64_t>(identity.changedSeconds), 8);
    number(static_cast<std::uint64_t>(identity.changedNanoseconds), 8);
    number(identity.contentDigest ? 1 : 0, 1);
    if (identity.contentDigest) {
        for (const unsigned char byte : *identity.contentDigest) number(byte, 1);
    }
    return *this;
}

// Copies the bytes; the writer keeps its own and can go on being used.
SecretBytes WorkerFieldWriter::take() const { return SecretBytes::copyOf(std::span(bytes_.data(), bytes_.size())); }

std::vector<unsigned char> WorkerFieldWriter::plain() const { return {bytes_.begin(), bytes_.end()}; }

// Checks the remaining size before touching a byte, and consumes nothing on failure. The 0
// returned then looks like a real zero, so callers have to ask failed() or whole().
std::uint64_t WorkerFieldReader::number(std::size_t width) {
    if (failed_ || bytes_.size() < width) return fail(), 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes_[i]) << (8 * i);
    bytes_ = bytes_.subspan(width);
    return value;
}

// The span points into the reader's input and holds no copy, so that memory must outlive it.
std::span<const unsigned char> WorkerFieldReader::field() {
    const std::uint64_t length = number(4);
    // failed_ is tested first because a missing length also reads as 0 and would otherwise pass
    // for an empty field.
    if (failed_ || length > maximumField_ || bytes_.size() < length) return fail(), std::span<const unsigned char>();
    const std::span<const unsigned char> value = bytes_.first(static_cast<std::size_t>(length));
    bytes_ = bytes_.subspan(static_cast<std::size_t>(length));
    return value;
}

std::string WorkerFieldReader::text() {
    const std::span<const unsigned char> value = field();
    return {reinterpret_cast<const char*>(value.data()), value.size()};
}

ScopedDirectory WorkerFieldReader::directory() {
    ScopedDirectory directory;
    directory.canonicalPath = text();
    directory.deviceID = number(8);
    directory.inode = number(8);
    return directory;
}

FileIdentity WorkerFieldReader::identity() {
    FileIdentity identity;
    identity.device = number(8);
    identity.inode = number(8);
    identity.mode = static_cast<std::uint32_t>(number(4));
    identity.owner = static_cast<std::uint32_t>(number(4));
    identity.linkCount = number(8);
    identity.size = static_cast<std::int64_t>(number(8));
    identity.modifiedSeconds = static_cast<std::int64_t>(number(8));
    identity.modifiedNanoseconds = static_cast<std::int64_t>(number(8));
    identity.changedSeconds = static_cast<std::int64_t>(number(8));
    identity.changedNanoseconds = static_cast<std::int64_t>(number(8));
    const std::uint64_t hasDigest = number(1);
    // Just 0 and 1 are accepted as the flag. After an earlier failure the flag reads 0, so no
    // digest is set.
    if (hasDigest > 1) fail();
    if (hasDigest == 1) {
        std::array<unsigned char, 32> digest{};
        // If the input ends inside the digest, the remaining bytes become 0 and the digest is
        // still assigned; only the failed state tells it from a full one.
        for (unsigned char& byte : digest) byte = static_cast<unsigned char>(number(1));
        identity.contentDigest = digest;
    }
    return identity;
}

}  // namespace hushwarden
