# Script mode: writes OUT, a C++ source holding the catalogue files of DIR (CODES, comma-separated)
# as raw string literals, so the program carries them and reads no file at run time.
string(REPLACE "," ";" codes "${CODES}")
set(delim "nubix_i18n")
set(body "")
foreach(code IN LISTS codes)
  file(READ "${DIR}/${code}.json" text)
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${code}.json holds the text )${delim}\" and cannot be embedded")
  endif()
  string(APPEND body "    {\"${code}\", \"${code}.json\", R\"${delim}(${text})${delim}\"},\n")
endforeach()
set(source "// Generated from app/foundation/i18n/*.json at build time. Do not edit.
#include \"app/foundation/catalogues.h\"

std::span<const EmbeddedCatalogue> embedded_catalogues() {
  static constexpr EmbeddedCatalogue catalogues[] = {
${body}  };
  return catalogues;
}
")
# Rewrite only on change, so an unchanged catalogue rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${source}")
