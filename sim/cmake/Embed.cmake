# Writes OUT, a C++ file defining robotsim::kViewFiles: the path, media type and bytes of each
# file of DIR named in NAMES (comma-separated), index.html served as "/", the others as
# "/NAME", and robotsim::kViewFileCount. Run as: cmake -DDIR=... -DNAMES=... -DOUT=... -P Embed.cmake
string(REPLACE "," ";" names "${NAMES}")
set(arrays "")
set(table "")
set(count 0)
foreach(name IN LISTS names)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
         "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "Embed.cmake: no media type for ${name}")
  endif()
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  string(APPEND arrays "const char kFile${count}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", {kFile${count}, ${size}}},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated from ${DIR} at build time; do not edit.\n"
  "#include \"robotsim/ViewServer.h\"\n"
  "namespace robotsim {\n"
  "namespace {\n${arrays}}  // namespace\n"
  "extern const ViewFile kViewFiles[];\n"
  "extern const std::size_t kViewFileCount;\n"
  "const ViewFile kViewFiles[] = {\n${table}};\n"
  "const std::size_t kViewFileCount = ${count};\n"
  "}  // namespace robotsim\n")
file(RENAME "${OUT}.tmp" "${OUT}")
