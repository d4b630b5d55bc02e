#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/VariableRecords.h"
#include "platform/base/SecretBytes.h"
#include "platform/base/WipingAllocator.h"
#include "platform/files/FileIdentity.h"

namespace hushwarden {

// The fields of the folder workers' requests and answers, one way for every kind: numbers
// least significant byte first, a field as a four-byte length and that many bytes. Written
// into memory wiped when it is let go: an import's plan carries the values it read.
class WorkerFieldWriter final {
public:
    explicit WorkerFieldWriter(std::initializer_list<unsigned char> start = {}) : bytes_(start) {}

    WorkerFieldWriter& number(std::uint64_t value, std::size_t width);
    WorkerFieldWriter& field(std::span<const unsigned char> value);
    WorkerFieldWriter& text(std::string_view value);
    WorkerFieldWriter& directory(const ScopedDirectory& directory);
    WorkerFieldWriter& identity(const FileIdentity& identity);

    [[nodiscard]] SecretBytes take() const;
    // For the kinds that carry no value: the bytes as they are sent.
    [[nodiscard]] std::vector<unsigned char> plain() const;

private:
    std::vector<unsigned char, WipingAllocator<unsigned char>> bytes_;
};

// Reads them back in order: once one field is short, or longer than `maximumField`, every
// later one reads empty and whole() is false.
class WorkerFieldReader {
public:
    WorkerFieldReader(std::span<const unsigned char> bytes, std::size_t maximumField)
        : bytes_(bytes), maximumField_(maximumField) {}

    std::uint64_t number(std::size_t width);
    std::span<const unsigned char> field();
    std::string text();
    ScopedDirectory directory();
    FileIdentity identity();

    void fail() noexcept { failed_ = true; }
    [[nodiscard]] bool failed() const noexcept { return failed_; }
    // Every field read, and nothing after them.
    [[nodiscard]] bool whole() const noexcept { return !failed_ && bytes_.empty(); }

private:
    std::span<const unsigned char> bytes_;
    std::size_t maximumField_;
    bool failed_ = false;
};

}  // namespace hushwarden
