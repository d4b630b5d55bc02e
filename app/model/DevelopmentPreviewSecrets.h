#pragma once

#include <vector>

#include "core/model/VariableRecords.h"

namespace hushwarden {

// The fixed sample list an unsigned build shows: 40 records without values, 6 global and
// 34 limited to one of six made-up project folders (device 7), 33 active. The same list
// at every call; it lives in memory only.
[[nodiscard]] std::vector<SecretMetadata> developmentPreviewSecrets();

}  // namespace hushwarden
