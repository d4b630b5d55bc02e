#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace hushwarden {

// Marks a sentence for the translation template without Qt: lupdate reads translatable()
// as QT_TRANSLATE_NOOP (the build passes it as an alias). The text itself stays as it is;
// the window translates it under the context given where it shows it.
constexpr const char* translatable(const char* /*context*/, const char* text) noexcept { return text; }

// Puts a sentence marked under "AppModel" into the reader's language. The window passes
// Qt's translation; the command-line tools, whose output other programs read, keep the
// English with untranslated.
using Translator = std::string (*)(const char* sentence);
inline std::string untranslated(const char* sentence) { return sentence; }

// The sentence with its %1 to %9 replaced by the parts in one pass, so that a part holding
// "%2" itself stays as it is; a translation may place the parts in any order. A "%" not
// followed by the number of a part stays.
inline std::string filled(std::string_view sentence, std::initializer_list<std::string_view> parts) {
    std::string text;
    text.reserve(sentence.size());
    for (std::size_t i = 0; i < sentence.size(); ++i) {
        if (sentence[i] == '%' && i + 1 < sentence.size() && sentence[i + 1] >= '1' && sentence[i + 1] <= '9') {
            const auto index = static_cast<std::size_t>(sentence[i + 1] - '1');
            if (index < parts.size()) {
                text += parts.begin()[index];
                ++i;
                continue;
            }
        }
        text += sentence[i];
    }
    return text;
}

}  // namespace hushwarden
