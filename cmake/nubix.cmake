# Shared build helpers. Every library and test goes through these so that warnings,
# sanitizers and precompiled headers stay the same everywhere.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

add_library(nubix_options INTERFACE)
# -pthread everywhere: several pkg-config flags bring _REENTRANT, and one precompiled header must see
# the same macros in every unit.
target_compile_options(nubix_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -pthread)
target_include_directories(nubix_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_compile_definitions(nubix_options INTERFACE NUBIX_VERSION="${PROJECT_VERSION}")
if(NUBIX_SANITIZE)
  target_compile_options(nubix_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Not position-independent: the sanitizers' per-check data holds pointers, which a position-
  # independent program relocates at every start (millions of relocations, a quarter of each
  # test program's size).
  target_link_options(nubix_options INTERFACE -fsanitize=address,undefined -no-pie)
elseif(NUBIX_TSAN)
  target_compile_options(nubix_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(nubix_options INTERFACE -fsanitize=thread)
endif()
if(NUBIX_FUZZ AND NOT NUBIX_SANITIZE)
  target_compile_options(nubix_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
  target_link_options(nubix_options INTERFACE -fsanitize=address,undefined)
endif()
# With NUBIX_FUZZ every library and fuzz target is also instrumented for the fuzzer (the fuzz
# programs link its driver themselves), the test programs' own code is not: a sanitizer build
# configured with it has the fuzz programs beside its tests, without a build of its own (CI).
set(NUBIX_FUZZ_COVERAGE)
if(NUBIX_FUZZ)
  set(NUBIX_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
endif()
target_link_libraries(nubix_options INTERFACE Threads::Threads nlohmann_json::nlohmann_json)
# Boost 1.74's Asio looks for coroutines only in <experimental/coroutine> under clang; clang 19 with
# libstdc++ has the standard ones, which Asio uses as it does under GCC once told they are there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(nubix_options INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1)
endif()

# Heavy headers most units include. One precompiled copy serves every library and one every test
# program (a copy is over 100 MB, and each took a processor a while to make: with clang, where the
# copy also holds the templates' instantiations, a fifth of the sanitizer build went into eighty
# copies of the test programs' one). The macros that differ between targets appear in none of these
# headers, and each target only adds macros to the owner's, so the copies stay valid.
set(NUBIX_PCH_HEADERS <nlohmann/json.hpp> <string> <string_view> <vector> <map> <memory> <mutex>
    <optional> <expected> <functional> <filesystem> <chrono>)
set(NUBIX_SHARED_PCH OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(NUBIX_SHARED_PCH ON)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/pch_owner.cpp CONTENT "// holds the shared precompiled header\n")
  add_library(nubix_pch OBJECT ${PROJECT_BINARY_DIR}/generated/pch_owner.cpp)
  target_link_libraries(nubix_pch PRIVATE nubix_options)
  target_compile_options(nubix_pch PRIVATE ${NUBIX_FUZZ_COVERAGE})
  target_precompile_headers(nubix_pch PRIVATE ${NUBIX_PCH_HEADERS})
endif()

# nubix_use_pch(target [TEST]): the precompiled headers for one target.
function(nubix_use_pch name)
  if(NUBIX_SHARED_PCH)
    if(ARGV1 STREQUAL "TEST")
      target_precompile_headers(${name} REUSE_FROM nubix_test_pch)
    else()
      target_precompile_headers(${name} REUSE_FROM nubix_pch)
    endif()
  elseif(ARGV1 STREQUAL "TEST")
    target_precompile_headers(${name} PRIVATE ${NUBIX_PCH_HEADERS} <gtest/gtest.h>)
  else()
    target_precompile_headers(${name} PRIVATE ${NUBIX_PCH_HEADERS})
  endif()
endfunction()

# Units that give a file-local helper a name another unit of the same target also uses: in a unity
# build they are compiled on their own (paths from the project's root).
set(NUBIX_UNITY_ALONE
  app/agents/pipe_server.cpp
  app/flow/dictation_loop.cpp
  app/foundation/config_file.cpp
  app/integrations/services.cpp
  app/integrations/spotify_control.cpp
  app/island/desktop_geometry.cpp
  app/island/desktop_hold.cpp
  app/island/desktop_thread.cpp
  app/island/drag.cpp
  app/island/island.cpp
  app/phone_link/protocol.cpp
  app/phone_link/relay_settings.cpp
  app/phone_link/relay_socket.cpp
  app/voice/openai_compat.cpp
  app/voice/phone_chat.cpp
  app/voice/spoken.cpp
  platform/linux/autostart.cpp
  platform/linux/shell.cpp
  platform/linux/single_instance.cpp
  tests/agents/approvals_test.cpp
  tests/flow/delivery_test.cpp
  tests/island/desktop_test.cpp
  tests/island/island_test.cpp
  tests/phone_link/records_test.cpp
  tests/whatsapp/store_test.cpp
  tests/whatsapp/views_test.cpp)

# nubix_unity(target): the unity build for one library or test program when NUBIX_UNITY is on.
function(nubix_unity name)
  if(NOT NUBIX_UNITY)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(sources ${name} SOURCES)
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel IN_LIST NUBIX_UNITY_ALONE)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# nubix_library(name DIR dir [LIBS ...]): a static library of every .cpp directly in DIR.
function(nubix_library name)
  cmake_parse_arguments(A "" "DIR" "LIBS;SOURCES;EXCLUDE" ${ARGN})
  set(sources ${A_SOURCES})
  if(A_DIR)
    file(GLOB found CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
    foreach(ex IN LISTS A_EXCLUDE)
      list(FILTER found EXCLUDE REGEX "${ex}")
    endforeach()
    list(APPEND sources ${found})
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC nubix_options ${A_LIBS})
  target_compile_options(${name} PRIVATE ${NUBIX_FUZZ_COVERAGE})
  nubix_use_pch(${name})
  nubix_unity(${name})
endfunction()

# nubix_test(name SOURCES ... LIBS ... LABELS unit|integration|gui|ui [ENV k=v ...] [TIMEOUT s] [ARGS ...])
# One CTest entry per test program; the program is a GoogleTest binary.
find_package(GTest REQUIRED)
if(NUBIX_SHARED_PCH)
  add_library(nubix_test_pch OBJECT ${PROJECT_BINARY_DIR}/generated/pch_owner.cpp)
  target_link_libraries(nubix_test_pch PRIVATE nubix_options GTest::gmock GTest::gtest)
  target_precompile_headers(nubix_test_pch PRIVATE ${NUBIX_PCH_HEADERS} <gtest/gtest.h>)
endif()
function(nubix_test name)
  cmake_parse_arguments(A "" "TIMEOUT;WRAP" "SOURCES;LIBS;LABELS;ENV;ARGS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE nubix_options nubix_test_support ${A_LIBS} GTest::gmock GTest::gtest_main)
  nubix_use_pch(${name} TEST)
  nubix_unity(${name})
  if(A_WRAP)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/${A_WRAP} $<TARGET_FILE:${name}> ${A_ARGS})
  else()
    add_test(NAME ${name} COMMAND ${name} ${A_ARGS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(env "NUBIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "NUBIX_BINARY_DIR=${PROJECT_BINARY_DIR}" ${A_ENV})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
  if("gui" IN_LIST A_LABELS)
    # A display server, nubix and its WebKit processes: about two processors while a page starts,
    # so CTest runs fewer of these side by side and their timing stays near the real one.
    set_tests_properties(${name} PROPERTIES PROCESSORS 2)
  endif()
  if("unit" IN_LIST A_LABELS OR "integration" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY NUBIX_CHECKED_TESTS ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY NUBIX_OTHER_TESTS ${name})
  endif()
endfunction()
