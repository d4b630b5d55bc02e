#pragma once

#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/model/ApplicationInstanceLock.h"
#include "core/model/Translatable.h"

namespace hushwarden {

// What keeps every copy of Hushwarden from taking its single-instance lock, in words a
// person can act on: the application's start-up alert and the command-line tool say the
// same. Paths come as the caller shows them ("~/.local/share/Hushwarden"). The lock's folder
// open to others is said as every data folder is (DataFolderText).
namespace ApplicationInstanceLockText {

// The lock is held by processes that are not Hushwarden, each by name and pid; by a program
// this account cannot see when `holders` is empty.
[[nodiscard]] std::string heldByOtherProgram(std::string_view lockFileShown,
                                             std::span<const ApplicationInstanceLockHolder> holders,
                                             Translator translate = untranslated);

}  // namespace ApplicationInstanceLockText

}  // namespace hushwarden
