/*
 * Converts records to and from JSON and defines their order. Both rest on the one-letter marker:
 * it is what the JSON holds, what the parser maps back, and what decides between two records of
 * one name. A changed letter therefore has to change in both mappings, and can also change the
 * order.
 */
#include "core/ipc/ShellExportRecord.h"

namespace hushwarden {

std::optional<ShellExportLifetime> shellExportLifetimeFromRawValue(std::string_view raw) noexcept {
    if (raw == "G") return ShellExportLifetime::global;
    if (raw == "S") return ShellExportLifetime::scoped;
    return std::nullopt;
}

char marker(ShellExportLifetime lifetime) noexcept {
    switch (lifetime) {
    case ShellExportLifetime::global: return 'G';
    case ShellExportLifetime::scoped: return 'S';
    }
    // Reached only with a value outside the enumerators. The parser above refuses this letter, so
    // it cannot be read back as a lifetime.
    return '?';
}

SecretJson toJson(const ShellExportRecord& record) {
    SecretJson json = SecretJson::object();
    json["lifetime"] = WipingString(1, marker(record.lifetime()));
    json["name"] = WipingString(record.name().data(), record.name().size());
    const std::string_view value = record.value().exposeText();
    json["value"] = WipingString(value.data(), value.size());
    return json;
}

ShellExportRecord shellExportRecordFromJson(const SecretJson& json) {
    const auto& rawLifetime = JsonRead::string(JsonRead::member(json, "lifetime"));
    const auto lifetime = shellExportLifetimeFromRawValue(std::string_view(rawLifetime.data(), rawLifetime.size()));
    // A string that is neither marker fails here, before name and value are looked at.
    if (!lifetime) throw JsonDecodeError(JsonDecodeError::Code::malformed);
    const auto& name = JsonRead::string(JsonRead::member(json, "name"));
    const auto& value = JsonRead::string(JsonRead::member(json, "value"));
    return ShellExportRecord(*lifetime, std::string(name.data(), name.size()),
                             SecretBytes::copyOf(std::string_view(value.data(), value.size())));
}

bool ShellExportProtocol::precedes(std::string_view nameA, ShellExportLifetime a, std::string_view nameB,
                                   ShellExportLifetime b) noexcept {
    if (nameA != nameB) return nameA < nameB;
    // 'G' (0x47) is below 'S' (0x53), so global comes first. Equal name and lifetime give false
    // both ways, as the standard sorts require.
    return marker(a) < marker(b);
}

bool ShellExportProtocol::recordPrecedes(const ShellExportRecord& a, const ShellExportRecord& b) noexcept {
    return precedes(a.name(), a.lifetime(), b.name(), b.lifetime());
}

}  // namespace hushwarden
