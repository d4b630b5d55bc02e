#pragma once

#include <string>
#include <string_view>

#include "core/model/Translatable.h"

namespace hushwarden {

// The one sentence for a data folder that other accounts may read or change: the window and
// the command-line tool say it alike, so a person finds the same words and command in both.
// The folder comes as the caller shows it ("~/.local/share/Hushwarden/com.hushwarden.app").
namespace DataFolderText {

[[nodiscard]] std::string openToOthers(std::string_view folderShown, Translator translate = untranslated);

}  // namespace DataFolderText

}  // namespace hushwarden
