#pragma once

#include <string>
#include <string_view>

#include "core/model/EnvironmentVariableName.h"

namespace hushwarden {

// Why the name rule refuses a name of this kind, in a few plain words that follow the
// name ("DEBUG: zsh or a function it ships ..."): the reading the table records for it, a
// setting or code, said as a person meets it. Marked for translation under "AppModel".
// Empty for `none`.
const char* nameRefusalReason(NameReservation kind) noexcept;

// The same for a name that fails the syntax rule, which no table decides.
const char* nameSyntaxRefusalReason() noexcept;

// A name fit to be shown as it was written: it matches the syntax rule (ASCII letters,
// digits and underscores), so it holds no control, no direction mark and no quote. Any
// other text read as a name is not repeated, since a line the grammar misread may hold a
// value there.
bool isShowableName(std::string_view name) noexcept;

}  // namespace hushwarden
