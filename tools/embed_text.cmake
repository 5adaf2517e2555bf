# Writes a C++ source that holds the bytes of a text file exactly as they are on disk (line
# ends included), as one std::string_view returned by a function.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DNAMESPACE=<ns> -DFUNCTION=<name> -DHEADER=<include> -P embed_text.cmake
foreach(required INPUT OUTPUT NAMESPACE FUNCTION HEADER)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_text.cmake: ${required} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
# Every byte as a \x escape, 32 bytes to a line; adjacent literals join into one.
string(REPEAT "[0-9a-f]" 64 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex_lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex_lines}")
string(REGEX REPLACE "([^\n]+)" "    \"\\1\"" lines "${escaped}")
if(NOT lines MATCHES "\n$")
  string(APPEND lines "\n")
endif()

get_filename_component(source_name "${INPUT}" NAME)
set(text "// Generated from ${source_name} by tools/embed_text.cmake; edit the data file, not this one.\n")
string(APPEND text "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
string(APPEND text "constexpr char kBytes[] =\n${lines}    \"\";\n}  // namespace\n\n")
string(APPEND text "std::string_view ${FUNCTION}() { return std::string_view(kBytes, ${byte_count}); }\n\n")
string(APPEND text "}  // namespace ${NAMESPACE}\n")

# Rewritten only when it changes, so an unchanged data file rebuilds nothing.
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
