# Writes a resource script holding the bytes of one file as a user-defined resource.
#   cmake -DINPUT=<bytes file> -DOUTPUT=<.rc> -DTYPE=<type name> -DID=<number>
#         -DLANGUAGE="<primary>, <sub>" -P bin_to_rc.cmake
# The bytes go out as 16-bit little-endian words (the resource compiler's unit for plain
# numbers); an odd last byte goes out as a one-character string, which adds no terminator.
foreach(var INPUT OUTPUT TYPE ID LANGUAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "bin_to_rc.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
if(byteCount EQUAL 0)
  message(FATAL_ERROR "bin_to_rc.cmake: ${INPUT} is empty")
endif()

set(items "")
set(offset 0)
math(EXPR pairEnd "${hexLength} - 3")
while(offset LESS_EQUAL pairEnd)
  string(SUBSTRING "${hex}" ${offset} 2 low)
  math(EXPR highOffset "${offset} + 2")
  string(SUBSTRING "${hex}" ${highOffset} 2 high)
  list(APPEND items "0x${high}${low}")
  math(EXPR offset "${offset} + 4")
endwhile()
if(offset LESS hexLength)
  string(SUBSTRING "${hex}" ${offset} 2 last)
  list(APPEND items "\"\\x${last}\"")
endif()

set(body "")
set(column 0)
list(LENGTH items itemCount)
set(index 0)
foreach(item IN LISTS items)
  math(EXPR index "${index} + 1")
  if(column EQUAL 0)
    string(APPEND body "    ")
  endif()
  string(APPEND body "${item}")
  if(index LESS itemCount)
    string(APPEND body ",")
  endif()
  math(EXPR column "${column} + 1")
  if(column EQUAL 12 OR index EQUAL itemCount)
    string(APPEND body "\n")
    set(column 0)
  else()
    string(APPEND body " ")
  endif()
endforeach()

get_filename_component(inputName "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${inputName} (${byteCount} bytes) at build time; do not edit.\n"
  "LANGUAGE ${LANGUAGE}\n"
  "${ID} ${TYPE}\n"
  "BEGIN\n"
  "${body}"
  "END\n")
# Touch the script only when its text changes, so the library is not relinked needlessly.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
