# The settings style sheet's four fonts come from two pinned npm packages (package.json); they are
# copied at build time into ${NUBIX_UI_GENERATED_DIR}/fonts, with each package's font licence,
# embedded beside ui/ and served at /fonts/<name>.ttf. Included after sounds.cmake, which starts
# NUBIX_UI_GENERATED_DEPENDS.
set(fonts_packages ${PROJECT_SOURCE_DIR}/node_modules/@expo-google-fonts)
set(fonts_out ${NUBIX_UI_GENERATED_DIR}/fonts)
if(EXISTS ${fonts_packages}/nunito AND EXISTS ${fonts_packages}/fredoka)
  foreach(entry IN ITEMS
      "nunito/400Regular/Nunito_400Regular.ttf:Nunito-Regular.ttf"
      "nunito/700Bold/Nunito_700Bold.ttf:Nunito-Bold.ttf"
      "nunito/800ExtraBold/Nunito_800ExtraBold.ttf:Nunito-ExtraBold.ttf"
      "fredoka/600SemiBold/Fredoka_600SemiBold.ttf:Fredoka-SemiBold.ttf"
      "nunito/LICENSE_FONT:Nunito-LICENSE_FONT.txt"
      "fredoka/LICENSE_FONT:Fredoka-LICENSE_FONT.txt")
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 from)
    list(GET parts 1 to)
    add_custom_command(OUTPUT ${fonts_out}/${to}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${fonts_out}
      COMMAND ${CMAKE_COMMAND} -E copy ${fonts_packages}/${from} ${fonts_out}/${to}
      DEPENDS ${fonts_packages}/${from}
      COMMENT "Copying the font file ${to}" VERBATIM)
    list(APPEND NUBIX_UI_GENERATED_DEPENDS ${fonts_out}/${to})
  endforeach()
else()
  message(WARNING "the font packages are not installed (npm ci): the settings hub uses the system fonts")
endif()
