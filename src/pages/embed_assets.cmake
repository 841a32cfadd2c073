# Writes a C++ source holding the page files, so that the binary serves them
# without reading anything from disk.
#   cmake -DOUTPUT=assets_data.cpp -DFILES="a.html;b.js" -P embed_assets.cmake
set(table "")
set(arrays "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file_${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(file_${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from src/pages/assets by embed_assets.cmake. Do not edit.\n"
  "#include \"pages/assets.hpp\"\n\n"
  "namespace chanrelay::pages {\nnamespace {\n${arrays}}\n\n"
  "const std::vector<Asset> embedded_assets{\n${table}};\n\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
