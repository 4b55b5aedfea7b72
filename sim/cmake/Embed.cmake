# Writes OUT, a C++ file defining robotsim::kViewPage (the bytes of IN, NUL-terminated) and
# robotsim::kViewPageSize. Run as: cmake -DIN=... -DOUT=... -P Embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} at build time; do not edit.\n"
  "#include <cstddef>\n"
  "namespace robotsim {\n"
  "extern const char kViewPage[];\n"
  "extern const std::size_t kViewPageSize;\n"
  "const char kViewPage[] = {\n${bytes}0x00};\n"
  "const std::size_t kViewPageSize = ${size};\n"
  "}  // namespace robotsim\n")
file(RENAME "${OUT}.tmp" "${OUT}")
