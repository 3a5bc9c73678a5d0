# The island page's script is served as one file (bundle-island.mjs, esbuild from package.json):
# the build writes it to ${NUBIX_UI_BUNDLE} and the asset table serves it at /island/main.js in
# place of ui/island/main.js. NUBIX_UI_REPLACED lists such "<served path>=<file>" pairs. Without
# node or the npm packages the page is served as its separate modules.
set(NUBIX_UI_REPLACED)
find_program(NUBIX_BUNDLE_NODE node)
set(bundle_tool ${PROJECT_SOURCE_DIR}/node_modules/esbuild/package.json)
if(NUBIX_BUNDLE_NODE AND EXISTS ${bundle_tool})
  set(NUBIX_UI_BUNDLE ${PROJECT_BINARY_DIR}/generated/ui-bundle/island/main.js)
  file(GLOB_RECURSE bundle_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*.js)
  list(FILTER bundle_sources EXCLUDE REGEX "/ui/i18n/")
  add_custom_command(OUTPUT ${NUBIX_UI_BUNDLE}
    COMMAND ${NUBIX_BUNDLE_NODE} ${CMAKE_CURRENT_LIST_DIR}/bundle-island.mjs ${PROJECT_SOURCE_DIR}/ui ${NUBIX_UI_BUNDLE}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/bundle-island.mjs ${bundle_tool} ${bundle_sources}
    COMMENT "Bundling the island page's script" VERBATIM)
  list(APPEND NUBIX_UI_REPLACED "/island/main.js=${NUBIX_UI_BUNDLE}")
  list(APPEND NUBIX_UI_GENERATED_DEPENDS ${NUBIX_UI_BUNDLE})
else()
  message(WARNING "node or the npm packages (npm ci) are missing: the island page's modules are served one by one")
endif()
