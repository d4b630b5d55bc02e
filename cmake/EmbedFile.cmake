# Writes INPUT's bytes as a C++ array NAME (with NAME Size) in the hushwarden namespace to
# OUTPUT. With STAMP set, also the first 16 hexadecimal digits of their SHA-256 as the
# string_view STAMP, so a program can tell the embedded bytes from a copy it wrote earlier
# without hashing at run time.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${bytes}")
set(stamp_declaration "")
set(stamp_definition "")
if(STAMP)
  file(SHA256 "${INPUT}" digest)
  string(SUBSTRING "${digest}" 0 16 stamp)
  set(stamp_declaration "extern const std::string_view ${STAMP};\n")
  set(stamp_definition "const std::string_view ${STAMP} = \"${stamp}\";\n")
endif()
file(WRITE "${OUTPUT}" "#include <cstddef>\n#include <string_view>\nnamespace hushwarden {\nextern const unsigned char ${NAME}[];\nextern const std::size_t ${NAME}Size;\n${stamp_declaration}const unsigned char ${NAME}[] = {${array}};\nconst std::size_t ${NAME}Size = ${size};\n${stamp_definition}}  // namespace hushwarden\n")
