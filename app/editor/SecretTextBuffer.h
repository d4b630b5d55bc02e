#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/SecretBytes.h"

namespace hushwarden {

// The value being typed, as UTF-8 in wiped memory. Grows by doubling into a fresh
// SecretBytes (the old one is wiped as it goes), so typing a long value stays linear; an
// edit in the middle moves the bytes after it within the same buffer, and whatever a
// removal leaves behind past the end is wiped at once. Only whole, well-formed text is ever
// put in, and only at Unicode scalar boundaries; see the value field.
class SecretTextBuffer {
public:
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::string_view view() const noexcept { return storage_.exposeText().substr(0, size_); }
    // The bytes held, used or not: everything past size() is zero.
    [[nodiscard]] std::size_t capacity() const noexcept { return storage_.size(); }

    void append(std::string_view utf8) { replace(size_, size_, utf8); }
    // Puts `utf8` in place of the bytes [from, to); both are scalar boundaries.
    void replace(std::size_t from, std::size_t to, std::string_view utf8);
    void remove(std::size_t from, std::size_t to) { replace(from, to, {}); }
    void clear() noexcept;

    // Unicode scalars, the unit the value field's cursor moves by. Offsets are in bytes.
    [[nodiscard]] std::size_t scalarCount() const noexcept { return scalarsBefore(size_); }
    [[nodiscard]] std::size_t scalarsBefore(std::size_t offset) const noexcept;
    // The byte offset where scalar `index` starts; size() for an index at or past the end.
    [[nodiscard]] std::size_t offsetOfScalar(std::size_t index) const noexcept;
    // The boundary after or before the scalar at `offset`; the end and the start stay.
    [[nodiscard]] std::size_t nextBoundary(std::size_t offset) const noexcept;
    [[nodiscard]] std::size_t previousBoundary(std::size_t offset) const noexcept;

    // An exact-size copy for handing on.
    [[nodiscard]] SecretBytes copy() const { return SecretBytes::copyOf(view()); }

private:
    SecretBytes storage_;
    std::size_t size_ = 0;
};

}  // namespace hushwarden
