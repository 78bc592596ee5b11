# cmake -DIN=table.bin -DOUT=table.cc -P embed_table.cmake
# Writes a C++ source that holds the bytes of IN as one array.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <cstddef>\n#include <cstdint>\n\n"
  "namespace rb {\nextern const std::uint8_t kLipSyncTableBytes[];\n"
  "extern const std::size_t kLipSyncTableSize;\n"
  "const std::uint8_t kLipSyncTableBytes[] = {\n${bytes}\n};\n"
  "const std::size_t kLipSyncTableSize = ${size};\n}  // namespace rb\n")
