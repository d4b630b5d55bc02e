#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/model/CanonicalJson.h"
#include "platform/base/SecretBytes.h"

namespace hushwarden {

// Whether a released variable is global or limited to folders; its raw value is the
// one-letter marker the export stream writes before each record.
enum class ShellExportLifetime { global, scoped };

std::optional<ShellExportLifetime> shellExportLifetimeFromRawValue(std::string_view raw) noexcept;
char marker(ShellExportLifetime lifetime) noexcept;

// One released variable. The value stays in wiped memory from the store to the stream.
// The record enforces nothing: the store fills it with valid names and NUL-free values,
// and every writer of the export stream checks both again.
class ShellExportRecord {
public:
    ShellExportRecord(ShellExportLifetime lifetime, std::string name, SecretBytes value)
        : lifetime_(lifetime), name_(std::move(name)), value_(std::move(value)) {}

    [[nodiscard]] ShellExportLifetime lifetime() const noexcept { return lifetime_; }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] const SecretBytes& value() const noexcept { return value_; }
    [[nodiscard]] ShellExportRecord clone() const { return {lifetime_, name_, value_.clone()}; }

    friend bool operator==(const ShellExportRecord& a, const ShellExportRecord& b) noexcept {
        return a.lifetime_ == b.lifetime_ && a.name_ == b.name_ && a.value_ == b.value_;
    }

private:
    ShellExportLifetime lifetime_;
    std::string name_;
    SecretBytes value_;
};

// {"lifetime": "G"|"S", "name": ..., "value": ...}; unknown members ignored on reading,
// which applies neither the name rule nor the NUL test. Throws JsonDecodeError.
SecretJson toJson(const ShellExportRecord& record);
ShellExportRecord shellExportRecordFromJson(const SecretJson& json);

namespace ShellExportProtocol {
// Export-stream order: by name (byte order), then "G" before "S". Use with a stable sort.
// The store orders a release by it before opening the values, from names and lifetimes.
bool precedes(std::string_view nameA, ShellExportLifetime a, std::string_view nameB,
              ShellExportLifetime b) noexcept;
bool recordPrecedes(const ShellExportRecord& a, const ShellExportRecord& b) noexcept;
}  // namespace ShellExportProtocol

}  // namespace hushwarden
