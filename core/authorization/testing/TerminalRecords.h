#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/authorization/ApprovedTerminal.h"
#include "core/authorization/CanonicalTerminalCodeRequirement.h"

namespace hushwarden::testing {

inline std::vector<unsigned char> requirementBytes(const std::string& identifier, const std::optional<std::string>& team,
                                                   ApprovedTerminalSignerKind kind) {
    const std::optional<std::string> text = CanonicalTerminalCodeRequirement::requirementText(identifier, team, kind);
    return text ? std::vector<unsigned char>(text->begin(), text->end()) : std::vector<unsigned char>{'x'};
}

// A record that passes every rule of current settings: a system program, or a program of
// a team when `team` is given.
inline ApprovedTerminal validTerminal(const std::string& name, const std::string& identifier,
                                      const std::optional<std::string>& team = std::nullopt) {
    const ApprovedTerminalSignerKind kind =
        team ? ApprovedTerminalSignerKind::developer : ApprovedTerminalSignerKind::platform;
    return ApprovedTerminal{Uuid::random(), name, "/usr/bin/" + identifier, identifier, team, kind,
                            requirementBytes(identifier, team, kind), false, false};
}

// A record of the older stored forms: no verified identity.
inline ApprovedTerminal legacyTerminal(const std::string& name, const std::string& identifier) {
    return ApprovedTerminal{Uuid::random(), name, "/Applications/" + name, identifier, std::nullopt,
                            ApprovedTerminalSignerKind::legacyUnverified,
                            std::vector<unsigned char>(identifier.begin(), identifier.end()), true, false};
}

}  // namespace hushwarden::testing
