# The application shell: every .cpp in app/shell and app/commands forms nubix_shell; app/main.cpp
# is the program. Units that need windows link nubix_platform_gui through this library. Included
# from app/CMakeLists.txt, so CMAKE_CURRENT_SOURCE_DIR is app/.
file(GLOB shell_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/commands/*.cpp)
set(shell_feature_libs)
foreach(feature foundation agents island speech flow notes voice phone_link whatsapp integrations bridge)
  if(TARGET nubix_${feature})
    list(APPEND shell_feature_libs nubix_${feature})
  endif()
endforeach()
if(shell_sources)
  nubix_library(nubix_shell SOURCES ${shell_sources} LIBS ${shell_feature_libs} nubix_platform_gui nubix_ui_assets PkgConfig::BROTLI)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp AND NUBIX_GUI)
    add_executable(nubix ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    target_link_libraries(nubix PRIVATE nubix_load_order nubix_shell)
  endif()
endif()
