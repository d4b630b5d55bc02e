#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/SecretBytes.h"

namespace hushwarden {

// The value being typed, as UTF-8 in wiped memory. Grows by doubling into a fresh
// SecretBytes (the old one is wiped as it goes), so typing a long value stays linear.
// Only whole, well-formed text is ever appended; see the value field.
class SecretTextBuffer {
public:
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::string_view view() const noexcept { return storage_.exposeText().substr(0, size_); }

    void append(std::string_view utf8);
    // Removes the last Unicode scalar.
    void removeLastScalar() noexcept;
    void clear() noexcept;
    // An exact-size copy for handing on.
    [[nodiscard]] SecretBytes copy() const { return SecretBytes::copyOf(view()); }

private:
    SecretBytes storage_;
    std::size_t size_ = 0;
};

}  // namespace hushwarden
