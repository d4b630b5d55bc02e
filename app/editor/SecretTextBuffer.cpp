#include "app/editor/SecretTextBuffer.h"

#include <algorithm>
#include <cstring>
#include <string.h>

namespace hushwarden {

void SecretTextBuffer::append(std::string_view utf8) {
    if (utf8.empty()) return;
    if (size_ + utf8.size() > storage_.size()) {
        SecretBytes grown(std::max<std::size_t>({64, storage_.size() * 2, size_ + utf8.size()}));
        if (size_ > 0) std::memcpy(grown.mutableBytes().data(), storage_.expose().data(), size_);
        storage_ = std::move(grown);
    }
    std::memcpy(storage_.mutableBytes().data() + size_, utf8.data(), utf8.size());
    size_ += utf8.size();
}

void SecretTextBuffer::removeLastScalar() noexcept {
    if (size_ == 0) return;
    std::span<unsigned char> bytes = storage_.mutableBytes();
    std::size_t end = size_ - 1;
    while (end > 0 && (bytes[end] & 0xC0) == 0x80) --end;
    explicit_bzero(bytes.data() + end, size_ - end);
    size_ = end;
}

void SecretTextBuffer::clear() noexcept {
    if (size_ > 0) explicit_bzero(storage_.mutableBytes().data(), size_);
    size_ = 0;
    storage_ = SecretBytes();
}

}  // namespace hushwarden
