# Writes the text of IN as a C++ constant NAME into the header OUT (cmake -P at build time), so a
# file kept as itself in the tree (the status page) ships inside the binary.
file(READ "${IN}" _text)
set(_delim "zelkortext")
string(FIND "${_text}" ")${_delim}\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter )${_delim}\"")
endif()
file(WRITE "${OUT}.tmp" "#pragma once\n// Generated from ${IN} at build time; edit that file.\n\n"
     "namespace zelkor {\ninline constexpr char ${NAME}[] = R\"${_delim}(${_text})${_delim}\";\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
