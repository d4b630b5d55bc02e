#pragma once

#include <optional>
#include <string>

#include "core/model/Date.h"
#include "core/model/VariableRecords.h"
#include "platform/base/SecretBytes.h"

// The shapes of a change of variables as they travel, unpacked nowhere, from the editor
// or the importer through the application model to the store. Every optional part is
// given a default so that a request names only what it sets.
namespace hushwarden {

// One new variable. Nothing is checked here: the store checks every request before it
// takes the store lock.
struct SecretCreationRequest {
    std::string name;
    SecretBytes value;
    std::optional<std::string> note{};
    SecretAccessPolicy accessPolicy = SecretAccessPolicy::global();
    std::optional<Date> expiresAt{};
};

// A new form of a stored variable.
struct SecretReplacementRequest {
    SecretMetadata edited;             // as the editor received it
    std::optional<SecretBytes> value{};  // nothing keeps the stored value
    std::optional<std::string> note{};
    SecretAccessPolicy accessPolicy = SecretAccessPolicy::global();
    std::optional<Date> expiresAt{};
};

}  // namespace hushwarden
