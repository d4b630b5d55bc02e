#pragma once

#include "core/model/HushwardenPaths.h"

namespace hushwarden {

// The per-user paths the command-line programs use: those of the account's home from the
// account database. Compiled into each program; only the test builds of the programs are
// compiled to take a temporary home from their environment instead.
[[nodiscard]] HushwardenPaths::Layout clientLayout();

}  // namespace hushwarden
