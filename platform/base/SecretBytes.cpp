/*
 * Owns a heap buffer of exact size whose bytes are wiped before the memory goes back to the heap.
 * Destruction, move assignment and growth all end in wipeAndFree, so a block is not released with
 * its content still in it. An empty object is a null pointer with size 0, and moving from an
 * object leaves it in that state.
 */
#include "platform/base/SecretBytes.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/base/SecretMemory.h"

namespace hushwarden {

namespace {
unsigned char* allocateZeroed(std::size_t size) {
    if (size == 0) return nullptr;
    auto* p = static_cast<unsigned char*>(std::calloc(1, size));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

SecretBytes::SecretBytes(std::size_t size) : data_(allocateZeroed(size)), size_(size) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // The old block must be wiped while size_ still holds its length, so this comes before
        // either member is overwritten.
        wipeAndFree();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipeAndFree(); }

void SecretBytes::wipeAndFree() noexcept {
    if (data_ != nullptr) {
        wipeSecretMemory(data_, size_);
        std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
}

SecretBytes SecretBytes::copyOf(std::span<const unsigned char> bytes) {
    SecretBytes out(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data_, bytes.data(), bytes.size());
    return out;
}

SecretBytes SecretBytes::copyOf(std::string_view text) {
    return copyOf(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

void SecretBytes::append(std::span<const unsigned char> more) {
    if (more.empty()) return;
    // The new buffer is complete before the old one goes: a failed allocation leaves this object
    // unchanged, and `more` may even point into its own bytes.
    SecretBytes grown(size_ + more.size());
    if (size_ != 0) std::memcpy(grown.data_, data_, size_);
    std::memcpy(grown.data_ + size_, more.data(), more.size());
    *this = std::move(grown);
}

SecretBytes SecretBytes::clone() const { return copyOf(expose()); }

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    if (a.size_ != b.size_) return false;
    if (a.size_ == 0) return true;
    return equalInConstantTime(a.data_, b.data_, a.size_);
}

}  // namespace hushwarden
