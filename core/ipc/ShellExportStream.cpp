#include "core/ipc/ShellExportStream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"

namespace hushwarden {

namespace {

// The full rule, not only the syntax: exporting PATH or one of our own _hush_warden_
// names would change how the shell or its integration behaves.
void requireValidName(std::string_view name) {
    if (!EnvironmentVariableName::isValid(name)) throw HushwardenError(HushwardenError::Code::invalidEnvironmentName);
}

void requireNoNul(const SecretBytes& value) {
    const auto bytes = value.expose();
    if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) {
        throw HushwardenError(HushwardenError::Code::valueContainsNullByte);
    }
}

class Writer {
public:
    explicit Writer(SecretBytes& out) noexcept : out_(out.mutableBytes()) {}
    void put(std::span<const unsigned char> bytes) noexcept {
        if (!bytes.empty()) std::memcpy(out_.data() + at_, bytes.data(), bytes.size());
        at_ += bytes.size();
    }
    void put(std::string_view text) noexcept {
        put(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    }
    void put(char c) noexcept { out_[at_++] = static_cast<unsigned char>(c); }

private:
    std::span<unsigned char> out_;
    std::size_t at_ = 0;
};

}  // namespace

SecretBytes ShellExportProtocol::encode(std::span<const ShellExportRecord> records) {
    std::vector<const ShellExportRecord*> order;
    order.reserve(records.size());
    for (const ShellExportRecord& record : records) order.push_back(&record);
    // A release from the store arrives in this order already and is only checked. Records
    // from anywhere else (decoded off the agent socket, built by a test) may come in any
    // order, and the stream's order is this function's promise, so those are sorted here.
    const auto precedes = [](const ShellExportRecord* a, const ShellExportRecord* b) { return recordPrecedes(*a, *b); };
    if (!std::is_sorted(order.begin(), order.end(), precedes)) std::stable_sort(order.begin(), order.end(), precedes);

    std::size_t size = magic.size() + 2;
    const ShellExportRecord* previous = nullptr;
    for (const ShellExportRecord* record : order) {
        // Checked in this order for each record: the name, that it is new (sorted, so a
        // repeat is the neighbour), then the value.
        requireValidName(record->name());
        if (previous != nullptr && previous->name() == record->name()) {
            throw HushwardenError(HushwardenError::Code::invalidEnvironmentName);
        }
        requireNoNul(record->value());
        size += 2 + record->name().size() + 1 + record->value().size() + 1;
        previous = record;
    }

    SecretBytes stream(size);
    Writer writer(stream);
    writer.put(magic);
    writer.put('\0');
    for (const ShellExportRecord* record : order) {
        writer.put(marker(record->lifetime()));
        writer.put('\0');
        writer.put(record->name());
        writer.put('\0');
        writer.put(record->value().expose());
        writer.put('\0');
    }
    writer.put('\0');
    return stream;
}

}  // namespace hushwarden
