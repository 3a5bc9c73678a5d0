# The mascot's two pictures and the application icon are drawn as SVG in ui/images/src and
# rasterised at build time to their exact sizes into ${NUBIX_UI_GENERATED_DIR}/images, which is embedded beside ui/ and served at
# /images/<name>.png. Included after sounds.cmake, which starts NUBIX_UI_GENERATED_DEPENDS.
find_program(NUBIX_RSVG rsvg-convert)
if(NUBIX_RSVG)
  set(images_src ${PROJECT_SOURCE_DIR}/ui/images/src)
  set(images_out ${NUBIX_UI_GENERATED_DIR}/images)
  foreach(entry IN ITEMS "mascot-body:627:549" "mascot-beak:112:108")
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 image)
    list(GET parts 1 width)
    list(GET parts 2 height)
    add_custom_command(OUTPUT ${images_out}/${image}.png
      COMMAND ${CMAKE_COMMAND} -E make_directory ${images_out}
      COMMAND ${NUBIX_RSVG} -w ${width} -h ${height} -o ${images_out}/${image}.png ${images_src}/${image}.svg
      DEPENDS ${images_src}/${image}.svg
      COMMENT "Rasterising ${image}.png" VERBATIM)
    list(APPEND NUBIX_UI_GENERATED_DEPENDS ${images_out}/${image}.png)
  endforeach()
  # The application icon (tray and window icon) at every size a desktop may ask for.
  foreach(size IN ITEMS 16 24 32 48 64 128 256)
    add_custom_command(OUTPUT ${images_out}/nubix-icon-${size}.png
      COMMAND ${CMAKE_COMMAND} -E make_directory ${images_out}
      COMMAND ${NUBIX_RSVG} -w ${size} -h ${size} -o ${images_out}/nubix-icon-${size}.png ${images_src}/nubix-icon.svg
      DEPENDS ${images_src}/nubix-icon.svg
      COMMENT "Rasterising nubix-icon-${size}.png" VERBATIM)
    list(APPEND NUBIX_UI_GENERATED_DEPENDS ${images_out}/nubix-icon-${size}.png)
  endforeach()
else()
  message(WARNING "rsvg-convert not found: the mascot is drawn without its pictures, the program has no icon")
endif()
