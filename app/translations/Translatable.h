#pragma once

namespace hushwarden {

// Marks a sentence for the translation template without Qt: lupdate reads translatable()
// as QT_TRANSLATE_NOOP (the build passes it as an alias). The text itself stays as it is;
// the window translates it under the context given where it shows it.
constexpr const char* translatable(const char* /*context*/, const char* text) noexcept { return text; }

}  // namespace hushwarden
