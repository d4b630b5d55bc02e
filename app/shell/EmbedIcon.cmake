# Writes INPUT's bytes as kApplicationIconPng (with kApplicationIconPngSize) and the first 16
# hexadecimal digits of their SHA-256 as kApplicationIconStamp, in the hushwarden namespace, to
# OUTPUT.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${bytes}")
file(SHA256 "${INPUT}" digest)
string(SUBSTRING "${digest}" 0 16 stamp)
file(WRITE "${OUTPUT}" "#include <cstddef>\n#include <string_view>\nnamespace hushwarden {\nextern const unsigned char kApplicationIconPng[];\nextern const std::size_t kApplicationIconPngSize;\nextern const std::string_view kApplicationIconStamp;\nconst unsigned char kApplicationIconPng[] = {${array}};\nconst std::size_t kApplicationIconPngSize = ${size};\nconst std::string_view kApplicationIconStamp = \"${stamp}\";\n}  // namespace hushwarden\n")
