#pragma once

// Presenters hand their texts to views as std::string; these put them through Qt's
// translation on the way. lupdate reads a call to translate() as it reads
// QCoreApplication::translate(): the context first, then the English source, then an
// optional disambiguation and count, so the template holds every text under the context
// it is looked up with. lupdate drops a call whose arguments hold a template argument list
// (static_cast<int>(…)) without a word, so a count goes in as a plain int variable; and a
// literal context is needed, because a struct declaring the translation functions is read
// under its own name wherever lupdate cannot place the calling function. Whoever includes
// this links QtCore.
#include <QCoreApplication>
#include <QString>

#include <concepts>
#include <string>
#include <string_view>

namespace hushwarden {

// The text in the user's language; with a count, its "%n" is the count and a translation
// may choose the plural form.
[[nodiscard]] inline std::string translate(const char* context, const char* source,
                                           const char* disambiguation = nullptr, int n = -1) {
    return QCoreApplication::translate(context, source, disambiguation, n).toStdString();
}

namespace translation_detail {
inline QString part(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline QString part(const char* text) { return QString::fromUtf8(text); }
inline QString part(const std::string& text) { return QString::fromStdString(text); }
inline QString part(const QString& text) { return text; }
template <std::integral Number> QString part(Number number) { return QString::number(number); }
}  // namespace translation_detail

// A text the model published, in the user's language when the model marks it translatable
// (under "AppModel"); anything else, a name or a system's own message, as it stands.
[[nodiscard]] inline QString modelText(std::string_view text) {
    return QCoreApplication::translate("AppModel", std::string(text).c_str());
}

// The same as a Translator (core/model/Translatable.h), for the model's functions that put
// their sentences together themselves.
[[nodiscard]] inline std::string modelSentence(const char* sentence) { return modelText(sentence).toStdString(); }

// A translated sentence with its %1, %2, … filled in one pass, so that a name or path
// holding "%2" itself stays as it is; the translation may place the parts in any order.
template <class... Parts>
[[nodiscard]] std::string fill(const QString& sentence, const Parts&... parts) {
    return sentence.arg(translation_detail::part(parts)...).toStdString();
}

}  // namespace hushwarden
