#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/SecretBytes.h"

namespace hushwarden {

// One assignment read from a dotenv file. The value is a secret from its first byte.
struct DotEnvImportVariable {
    std::string name;
    SecretBytes value;
    // The file's name inside the chosen folder.
    std::string sourceFileName;

    [[nodiscard]] DotEnvImportVariable clone() const { return {name, value.clone(), sourceFileName}; }
    friend bool operator==(const DotEnvImportVariable& a, const DotEnvImportVariable& b) noexcept {
        return a.name == b.name && a.sourceFileName == b.sourceFileName && a.value == b.value;
    }
};

// The grammar of the dotenv files we import, and nothing more: one NAME=VALUE per line, an
// optional "export " in front, whole-line and trailing comments, single- or double-quoted
// values on one line. Everything else is refused, because a value we guessed at would be
// protected, and its source deleted, in a form the user never wrote.
//
// Delimiters count only as whole characters (extended grapheme clusters): a quote, "#",
// "=" or blank joined to a following combining mark is part of the text, not syntax.
// Blanks are the space and the horizontal tab only. Only a refused name's error says where
// it is (file, line and name), since the user has to find that name and rename it.
class DotEnvParser final {
public:
    DotEnvParser() = delete;

    static constexpr std::size_t maximumLineFeeds = 4095;
    static constexpr std::size_t maximumAssignments = 256;
    static constexpr std::size_t maximumValueBytes = 65536;

    // The assignments of one file in file order, each tagged with fileName. Throws
    // DotEnvImportError: invalidSyntax, invalidEncoding, unsupportedVariableName,
    // duplicateVariable or tooManyVariables. Touches no file.
    [[nodiscard]] static std::vector<DotEnvImportVariable> parse(std::span<const unsigned char> bytes,
                                                                 std::string_view fileName);

    // The well-formed names a file's lines assign, read as parse() reads them and whatever
    // else the file holds: for a name to offer in place of a refused one. Values are not read.
    [[nodiscard]] static std::vector<std::string> assignedNames(std::string_view text);

    // The value of the text after an assignment's first "=" (to the end of its line).
    // Throws DotEnvImportError(invalidSyntax).
    [[nodiscard]] static SecretBytes parseValue(std::string_view text);

    // A value text whose first character is the quote character ("'" or '"').
    // Throws DotEnvImportError(invalidSyntax).
    [[nodiscard]] static SecretBytes parseQuotedValue(std::string_view text, char quote);
};

}  // namespace hushwarden
