#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/authorization/ApprovedTerminal.h"
#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// The four ways stored or proposed terminal settings are refused.
class ProtectedSettingsError final : public FixedMessageError {
public:
    enum class Code { integrityFailure, unsupportedVersion, migrationRequired, staleSnapshot };
    explicit ProtectedSettingsError(Code code);
    [[nodiscard]] Code code() const noexcept { return code_; }

    friend bool operator==(const ProtectedSettingsError& a, const ProtectedSettingsError& b) noexcept {
        return a.code_ == b.code_;
    }

private:
    Code code_;
};

const char* sentence(ProtectedSettingsError::Code code) noexcept;

// The stored approved terminals: who may stand behind a shell that receives values.
struct ApprovedTerminalSettingsSnapshot {
    std::int64_t formatVersion = 2;
    std::uint64_t revision = 1;
    std::vector<ApprovedTerminal> records;

    friend bool operator==(const ApprovedTerminalSettingsSnapshot&, const ApprovedTerminalSettingsSnapshot&) = default;
};

// One change. Every change the user makes carries the revision the user saw, so that a
// decision taken on an outdated list (another window, another process) is refused.
struct ApprovedTerminalSettingsMutation {
    struct SetEnabled {
        Uuid id;
        std::vector<unsigned char> designatedRequirement;
        bool enabled = false;
        std::uint64_t expectedRevision = 0;
        friend bool operator==(const SetEnabled&, const SetEnabled&) = default;
    };
    struct Approve {
        ApprovedTerminal terminal;
        std::uint64_t expectedRevision = 0;
        friend bool operator==(const Approve&, const Approve&) = default;
    };
    struct Remove {
        Uuid id;
        std::vector<unsigned char> designatedRequirement;
        std::uint64_t expectedRevision = 0;
        friend bool operator==(const Remove&, const Remove&) = default;
    };
    struct Refresh {
        std::vector<ApprovedTerminal> discovered;
        friend bool operator==(const Refresh&, const Refresh&) = default;
    };

    std::variant<SetEnabled, Approve, Remove, Refresh> change;

    friend bool operator==(const ApprovedTerminalSettingsMutation&, const ApprovedTerminalSettingsMutation&) = default;
};

// The rules of the stored settings. Every failure is a ProtectedSettingsError; nothing
// here stores anything.
class ApprovedTerminalSettingsPolicy final {
public:
    ApprovedTerminalSettingsPolicy() = delete;

    static constexpr std::int64_t currentFormatVersion = 2;
    static constexpr std::int64_t legacyFormatVersion = 1;
    static constexpr std::size_t maximumTerminalCount = 128;
    static constexpr std::size_t maximumEncodedBytes = 262144;

    // Version 2, revision 1, the candidates merged into an empty list (all disabled).
    [[nodiscard]] static ApprovedTerminalSettingsSnapshot initial(const std::vector<ApprovedTerminal>& discovered);
    static void validate(const ApprovedTerminalSettingsSnapshot& snapshot);
    // Checks the legacy records, then drops them: no approval of an unverified form is
    // carried over, every terminal must be approved again.
    [[nodiscard]] static ApprovedTerminalSettingsSnapshot migrate(const std::vector<ApprovedTerminal>& legacyRecords,
                                                                  const std::vector<ApprovedTerminal>& discovered);
    // The snapshot after the change; the given snapshot itself (same revision) when the
    // records do not change.
    [[nodiscard]] static ApprovedTerminalSettingsSnapshot apply(const ApprovedTerminalSettingsMutation& mutation,
                                                                const ApprovedTerminalSettingsSnapshot& snapshot);
    static void validateLegacyBundleIdentifiers(const std::vector<std::string>& identifiers);

    static void validateRecord(const ApprovedTerminal& record);
    static void validateRecords(const std::vector<ApprovedTerminal>& records, bool requiringCanonicalOrder);
    static void validateLegacyRecords(const std::vector<ApprovedTerminal>& records, bool requiringCanonicalOrder);
    // The validated merge: candidates update the stored record with the same requirement
    // (keeping its id and approval) or join disabled; sorted canonically.
    [[nodiscard]] static std::vector<ApprovedTerminal> refreshedRecords(const std::vector<ApprovedTerminal>& stored,
                                                                        const std::vector<ApprovedTerminal>& discovered);
    // By display name (NFC scalar order, not locale), then by id text.
    [[nodiscard]] static bool canonicallyPrecedes(const ApprovedTerminal& a, const ApprovedTerminal& b);
};

}  // namespace hushwarden
