/*
 * Edits UTF-8 text in place and translates between byte offsets and Unicode scalars. Insertions
 * and removals all go through replace, which either rebuilds the text in a larger block or shifts
 * the tail inside the current one. The scalar functions tell lead bytes from continuation bytes
 * and nothing more, so they rely on well-formed text.
 */
#include "app/editor/SecretTextBuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string.h>

namespace hushwarden {

namespace {

// Continuation bytes have the form 10xxxxxx. In the pair C3 A9 the first byte counts as a start
// and the second does not.
bool startsScalar(unsigned char byte) noexcept { return (byte & 0xC0) != 0x80; }

}  // namespace

void SecretTextBuffer::replace(std::size_t from, std::size_t to, std::string_view utf8) {
    // Testing the order first keeps to - from from wrapping.
    if (from > to || to > size_) throw std::out_of_range("secret text range");
    const std::size_t removed = to - from;
    const std::size_t newSize = size_ - removed + utf8.size();
    if (newSize > storage_.size()) {
        // A full 64-byte block that needs 65 bytes grows to 128; one that needs 300 goes straight
        // to 300.
        SecretBytes grown(std::max<std::size_t>({64, storage_.size() * 2, newSize}));
        unsigned char* into = grown.mutableBytes().data();
        const unsigned char* old = storage_.expose().data();
        if (from > 0) std::memcpy(into, old, from);
        if (!utf8.empty()) std::memcpy(into + from, utf8.data(), utf8.size());
        if (size_ > to) std::memcpy(into + from + utf8.size(), old + to, size_ - to);
        storage_ = std::move(grown);  // the old buffer is wiped as it goes
        size_ = newSize;
        return;
    }
    unsigned char* bytes = storage_.mutableBytes().data();
    // The tail must move before the new bytes are copied in, or a longer insertion would overwrite
    // it.
    if (size_ > to && removed != utf8.size()) std::memmove(bytes + from + utf8.size(), bytes + to, size_ - to);
    if (!utf8.empty()) std::memcpy(bytes + from, utf8.data(), utf8.size());
    // Replacing [1, 4) of "abcdef" with "X" leaves "aXef", so bytes 4 and 5 are wiped.
    if (newSize < size_) explicit_bzero(bytes + newSize, size_ - newSize);
    size_ = newSize;
}

void SecretTextBuffer::clear() noexcept {
    if (size_ > 0) explicit_bzero(storage_.mutableBytes().data(), size_);
    size_ = 0;
    storage_ = SecretBytes();
}

std::size_t SecretTextBuffer::scalarsBefore(std::size_t offset) const noexcept {
    const std::string_view text = view().substr(0, offset);
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return startsScalar(static_cast<unsigned char>(c)); }));
}

std::size_t SecretTextBuffer::offsetOfScalar(std::size_t index) const noexcept {
    const std::string_view text = view();
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!startsScalar(static_cast<unsigned char>(text[at]))) continue;
        if (seen == index) return at;
        ++seen;
    }
    return text.size();
}

std::size_t SecretTextBuffer::nextBoundary(std::size_t offset) const noexcept {
    const std::string_view text = view();
    if (offset >= text.size()) return text.size();
    ++offset;
    while (offset < text.size() && !startsScalar(static_cast<unsigned char>(text[offset]))) ++offset;
    return offset;
}

std::size_t SecretTextBuffer::previousBoundary(std::size_t offset) const noexcept {
    const std::string_view text = view();
    offset = std::min(offset, text.size());
    if (offset == 0) return 0;
    --offset;
    while (offset > 0 && !startsScalar(static_cast<unsigned char>(text[offset]))) --offset;
    return offset;
}

}  // namespace hushwarden
