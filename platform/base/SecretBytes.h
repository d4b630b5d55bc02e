#pragma once

#include <cstddef>
#include <ostream>
#include <span>
#include <string_view>

namespace hushwarden {

// Holds every key, value and plaintext. The buffer is allocated at its exact size,
// never reallocated in place, and wiped before it is freed; it cannot be copied,
// printed or turned into a string by accident. expose() is the one door to the bytes.
class SecretBytes {
public:
    SecretBytes() noexcept = default;
    explicit SecretBytes(std::size_t size);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    static SecretBytes copyOf(std::span<const unsigned char> bytes);
    static SecretBytes copyOf(std::string_view text);

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::span<const unsigned char> expose() const noexcept { return {data_, size_}; }
    [[nodiscard]] std::span<unsigned char> mutableBytes() noexcept { return {data_, size_}; }
    [[nodiscard]] std::string_view exposeText() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }

    // Grows by copying into a new buffer and wiping the old one, never realloc.
    void append(std::span<const unsigned char> more);
    [[nodiscard]] SecretBytes clone() const;

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;
    friend void PrintTo(const SecretBytes& s, std::ostream* os) { *os << s.size() << " secret bytes"; }

private:
    void wipeAndFree() noexcept;

    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace hushwarden
