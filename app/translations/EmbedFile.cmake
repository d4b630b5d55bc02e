# Writes INPUT's bytes as a C++ array NAME (with NAME Size) in the hushwarden namespace to OUTPUT.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${bytes}")
file(WRITE "${OUTPUT}" "#include <cstddef>\nnamespace hushwarden {\nextern const unsigned char ${NAME}[];\nextern const std::size_t ${NAME}Size;\nconst unsigned char ${NAME}[] = {${array}};\nconst std::size_t ${NAME}Size = ${size};\n}  // namespace hushwarden\n")
