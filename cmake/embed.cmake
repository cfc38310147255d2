# Turns a file into a C++ source that returns its bytes from `${FUNCTION}()`.
# cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -DFUNCTION=... [-DREPLACE_FROM=... -DREPLACE_TO=...] -P embed.cmake
# -DREPLACE_FROM=... -DREPLACE_TO=... substitutes one text first (a build setting in the page).
if(DEFINED REPLACE_FROM AND NOT "${REPLACE_FROM}" STREQUAL "${REPLACE_TO}")
  file(READ "${INPUT}" text)
  string(REPLACE "${REPLACE_FROM}" "${REPLACE_TO}" text "${text}")
  file(WRITE "${OUTPUT}.src" "${text}")
  file(READ "${OUTPUT}.src" hex HEX)
  file(REMOVE "${OUTPUT}.src")
else()
  file(READ "${INPUT}" hex HEX)
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include <string_view>\n"
"namespace ${NAMESPACE} {\n"
"namespace { constexpr unsigned char kBytes[] = {${bytes} 0}; }\n"
"std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes - 1}; }\n"
"}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
