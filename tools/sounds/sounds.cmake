# The page sounds are synthesised at build time into ${NUBIX_UI_GENERATED_DIR}/sounds, which is
# embedded beside ui/ and served at /sounds/<name>.wav.
find_program(NUBIX_SOX sox)
set(NUBIX_UI_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated/ui)
set(NUBIX_UI_GENERATED_DEPENDS)
if(NUBIX_SOX)
  set(sounds_table ${CMAKE_CURRENT_LIST_DIR}/sounds.tsv)
  set(sounds_script ${CMAKE_CURRENT_LIST_DIR}/make-sounds)
  set(sounds_stamp ${NUBIX_UI_GENERATED_DIR}/sounds/.made)
  add_custom_command(OUTPUT ${sounds_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${NUBIX_UI_GENERATED_DIR}/sounds
    COMMAND sh ${sounds_script} ${sounds_table} ${NUBIX_UI_GENERATED_DIR}/sounds
    COMMAND ${CMAKE_COMMAND} -E touch ${sounds_stamp}
    DEPENDS ${sounds_table} ${sounds_script}
    COMMENT "Synthesising the page sounds" VERBATIM)
  list(APPEND NUBIX_UI_GENERATED_DEPENDS ${sounds_stamp})
else()
  message(WARNING "sox not found: the pages are built without their sounds")
endif()
