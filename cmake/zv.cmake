# Common build rules: warnings, sanitizers, and the helpers every component uses.
include(GoogleTest)

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)
# The image's build-version text: in the crash record, the F3 RAM trace's
# header and the version commands.
add_compile_definitions(ZV_IMAGE_VERSION="ZV.APPS.HOST")
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
if(ZV_FUZZ)
  # Coverage for libFuzzer in every library a fuzz target links.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(ZV_SANITIZE=1)
endif()

# zv_component(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# One library per component: include/ is its public interface, src/ its private code.
function(zv_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Test sources build lighter than the firmware: no optimisation (they are
# mostly assertions and set-up, and the code under test keeps its own), and
# one precompiled header of the test framework and the standard library,
# made once by the test main and reused by every test binary.
set(ZV_TEST_COMPILE_OPTIONS -O0 -Winvalid-pch)
function(zv_test_compile_setup name)
  target_compile_options(${name} PRIVATE ${ZV_TEST_COMPILE_OPTIONS})
endfunction()

# zv_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest binary beside its component; every TEST becomes a ctest entry.
function(zv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zv_test_main GTest::gtest GTest::gmock)
  zv_test_compile_setup(${name})
  target_precompile_headers(${name} REUSE_FROM zv_test_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# zv_bench(<name> SOURCES ... [DEPS ...])
function(zv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ZV_BUILD_BENCH)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  endif()
endfunction()
