# Writes a C++ source holding the text of td_api.tl, so that the stand-in
# parses the very schema of the TDLib it stands in for.
#   cmake -DINPUT=td_api.tl -DOUTPUT=td_api_tl.cpp -P embed_schema.cmake
file(READ "${INPUT}" text)
string(FIND "${text}" ")td_api_tl\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
string(LENGTH "${text}" size)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed_schema.cmake. Do not edit.\n"
  "extern \"C\" const char fake_tdjson_td_api_tl[] = R\"td_api_tl(${text})td_api_tl\";\n"
  "extern \"C\" const unsigned long fake_tdjson_td_api_tl_size = sizeof(fake_tdjson_td_api_tl) - 1;\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
