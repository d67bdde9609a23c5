# Common build rules: warnings, sanitizers, and the helpers every component
# uses. docs/architecture.md explains the layers and how to add a component.
include(GoogleTest)

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)
# The image's build-version text: in the crash record, the F3 RAM trace's
# header and the version commands.
add_compile_definitions(ZV_IMAGE_VERSION="ZV.APPS.HOST")
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

# The fastest linker the machine has (scripts/setup installs mold; lld comes
# with clang): the test binaries are large and relinked after every change.
# ZV_LINKER names one (mold, lld, gold, bfd) or "default" for the compiler's.
set(ZV_LINKER "auto" CACHE STRING "Linker: auto, mold, lld, gold, bfd or default")
if(ZV_LINKER STREQUAL "auto")
  include(CheckLinkerFlag)
  foreach(ld mold lld)
    check_linker_flag(CXX -fuse-ld=${ld} ZV_HAVE_LD_${ld})
    if(ZV_HAVE_LD_${ld})
      add_link_options(-fuse-ld=${ld})
      break()
    endif()
  endforeach()
elseif(NOT ZV_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${ZV_LINKER})
endif()
if(ZV_FUZZ)
  # Coverage for libFuzzer in every library a fuzz target links.
  # Undefined behaviour stops the run like a memory fault: a fault found
  # fails the target.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZV_SANITIZE)
  # CI's main build: every test runs here. -O1 with line tables only keeps
  # the reports' stacks readable and halves the compile time of -O2 -g.
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(ZV_SANITIZE=1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The fuzz targets are built here too, for CI's short runs, instead of
    # in a third build of the firmware: libFuzzer needs only the edge
    # counters (a byte increment per edge; the sanitizer runtime takes
    # them in the tests). The fuzz configuration keeps the comparison
    # tracing for long runs, which would slow every test here.
    add_compile_options(-fsanitize-coverage=inline-8bit-counters,pc-table)
    set(ZV_FUZZ_TARGETS ON)
  endif()
endif()
if(ZV_TSAN)
  # ThreadSanitizer (the compiler defines __SANITIZE_THREAD__): it models no
  # memory fences, so code that orders with a fence uses ordered accesses
  # under it instead (sim/shm_access/include/shm_access.h).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# What the ThreadSanitizer configuration builds and runs: the tests of the
# platform's stand-ins (label "sim") and the whole-chip tests (label
# "system"), with the programs they start.
add_custom_target(zv_sim_system_tests)

# ---- layers ---------------------------------------------------------------
# Lowest first. A component may depend on components of its own layer or a
# lower one; "sim" marks the stand-ins' implementations (the kernel, the chip
# and its models, the other processors, the test harness), which firmware
# never links: it reaches the platform only through the platform layer.
set(ZV_LAYERS platform kernel core drivers ipc storage subsystems dataservices ipstack protocols apps image)
if(NOT DEFINED ZV_CHECK_LEVEL)
  set(ZV_CHECK_LEVEL FATAL_ERROR)
endif()
set_property(GLOBAL PROPERTY ZV_COMPONENTS "")
set_property(GLOBAL PROPERTY ZV_TESTS "")
set_property(GLOBAL PROPERTY ZV_PENDING "")
set_property(GLOBAL PROPERTY ZV_PARTS "")
set_property(GLOBAL PROPERTY ZV_PENDING_RECORDS "")
set_property(GLOBAL PROPERTY ZV_PENDING_SERVICES "")

function(zv_layer_rank layer out)
  list(FIND ZV_LAYERS "${layer}" rank)
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# zv_component(<name> LAYER <layer> [SOURCES ...] [PENDING ...] [DEPS ...]
#              [PRIVATE_DEPS ...] [BACKENDS ...])
# One library per component: include/ is its public interface, src/ its
# private code. PENDING lists the component's stand-ins for owners not built
# yet (files named *_pending.cpp at the owner's path); configuring lists them.
# BACKENDS (platform layer only) are the stand-in implementations behind a
# facade: linked, but their headers stay hidden from the facade's users.
function(zv_component name)
  cmake_parse_arguments(ARG "" "LAYER" "SOURCES;PENDING;DEPS;PRIVATE_DEPS;BACKENDS" ${ARGN})
  if(NOT ARG_LAYER)
    message(FATAL_ERROR "component ${name} has no LAYER (one of: ${ZV_LAYERS} sim)")
  endif()
  zv_layer_rank("${ARG_LAYER}" rank)
  if(rank EQUAL -1 AND NOT ARG_LAYER STREQUAL "sim")
    message(FATAL_ERROR "component ${name}: unknown layer ${ARG_LAYER} (one of: ${ZV_LAYERS} sim)")
  endif()
  foreach(f IN LISTS ARG_SOURCES)
    if(f MATCHES "_pending\\.cpp$")
      message(FATAL_ERROR "component ${name}: ${f} is a stand-in; list it under PENDING")
    endif()
  endforeach()
  foreach(f IN LISTS ARG_PENDING)
    if(NOT f MATCHES "_pending\\.cpp$")
      message(FATAL_ERROR "component ${name}: the stand-in ${f} must be named *_pending.cpp")
    endif()
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    set_property(GLOBAL APPEND PROPERTY ZV_PENDING "${name}|${rel}")
  endforeach()
  set(sources ${ARG_SOURCES} ${ARG_PENDING})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} ${ARG_BACKENDS})
    # A stand-in reaches what it shows tests (testing/) by the header's name.
    if(ARG_PENDING AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testing)
      target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    foreach(b IN LISTS ARG_BACKENDS)
      target_link_libraries(${name} INTERFACE $<LINK_ONLY:${b}>)
    endforeach()
  endif()
  set_target_properties(${name} PROPERTIES
    ZV_LAYER "${ARG_LAYER}"
    ZV_DEPS "${ARG_DEPS};${ARG_PRIVATE_DEPS}"
    ZV_BACKENDS "${ARG_BACKENDS}")
  set_property(GLOBAL APPEND PROPERTY ZV_COMPONENTS ${name})
  set_property(DIRECTORY APPEND PROPERTY ZV_DIR_COMPONENTS ${name})
endfunction()

# zv_pending_part(<owner> PENDING <file>... [DEPS ...])
# The stand-in of an owner not built yet whose callers must not link it
# (it needs components above them, or their tests give their own): the
# owner's header is the interface-only component <owner>_api,
# zv_component(<owner>_api LAYER ...) with no sources, that its callers
# link; the stand-in is the library <owner>_pending that only programs link
# (the image, tests). Configuring lists it with the other stand-ins.
function(zv_pending_part owner)
  cmake_parse_arguments(ARG "" "" "PENDING;DEPS" ${ARGN})
  set(name ${owner}_pending)
  set_property(GLOBAL APPEND PROPERTY ZV_PARTS ${name})
  foreach(f IN LISTS ARG_PENDING)
    if(NOT f MATCHES "_pending\\.cpp$")
      message(FATAL_ERROR "${name}: the stand-in ${f} must be named *_pending.cpp")
    endif()
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    set_property(GLOBAL APPEND PROPERTY ZV_PENDING "${name}|${rel}")
  endforeach()
  # The objects travel with the part as sources of whatever program links
  # it, directly or through a fixture, so that the stand-in is there however
  # late the program's link line names its callers.
  add_library(${name}_objects OBJECT ${ARG_PENDING})
  target_include_directories(${name}_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    target_include_directories(${name}_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  endif()
  target_link_libraries(${name}_objects PUBLIC ${owner}_api PRIVATE ${ARG_DEPS})
  add_library(${name} INTERFACE)
  target_sources(${name} INTERFACE $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name} INTERFACE ${owner}_api ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES ZV_LAYER "program")
endfunction()

# zv_part(<owner> SOURCES <file>... [PENDING <file>...] [API <component>] [DEPS ...])
# A finished owner whose callers must not link it, because it needs
# components above them (the event service needs the diagnostic task, which
# reports events itself): its header is the interface-only component
# <owner>_api that callers link, its code the library <owner> that only
# programs link (the image, tests), as a pending part is. API names another
# component whose header the part implements (the file system's calls,
# declared by the component efs, are the part efs_flash). PENDING lists the
# part's own stand-ins for owners not built yet.
function(zv_part owner)
  cmake_parse_arguments(ARG "" "API" "SOURCES;PENDING;DEPS" ${ARGN})
  if(NOT ARG_API)
    set(ARG_API ${owner}_api)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZV_PARTS ${owner})
  foreach(f IN LISTS ARG_PENDING)
    if(NOT f MATCHES "_pending\\.cpp$")
      message(FATAL_ERROR "${owner}: the stand-in ${f} must be named *_pending.cpp")
    endif()
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    set_property(GLOBAL APPEND PROPERTY ZV_PENDING "${owner}|${rel}")
  endforeach()
  add_library(${owner}_objects OBJECT ${ARG_SOURCES} ${ARG_PENDING})
  target_include_directories(${owner}_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(ARG_PENDING AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    target_include_directories(${owner}_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  endif()
  target_link_libraries(${owner}_objects PUBLIC ${ARG_API} PRIVATE ${ARG_DEPS})
  add_library(${owner} INTERFACE)
  target_sources(${owner} INTERFACE $<TARGET_OBJECTS:${owner}_objects>)
  target_link_libraries(${owner} INTERFACE ${ARG_API} ${ARG_DEPS})
  set_target_properties(${owner} PROPERTIES ZV_LAYER "program")
endfunction()

# zv_pending_records(<file>)
# The start-up table in <file> names records whose owners are not built
# yet by pointing them at rcinit_pending_init / rcinit_pending_task;
# configuring lists them with the other stand-ins.
function(zv_pending_records file)
  get_filename_component(abs "${file}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY ZV_PENDING_RECORDS "${abs}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${abs}")
endfunction()

# zv_pending_services(<file>)
# The module-service registry's rows in <file> ({first id, count, nullptr},
# // what serves them) whose serving subsystem is not built yet; configuring
# lists them with the other stand-ins.
function(zv_pending_services file)
  get_filename_component(abs "${file}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY ZV_PENDING_SERVICES "${abs}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${abs}")
endfunction()

# ---- tests ------------------------------------------------------------------
# The stand-ins, host tools and benchmarks build with line tables only for
# debug information (backtraces and breakpoints by line): full information
# at -O2 costs a quarter of their compile time, and it is the firmware's
# own code (apps_proc/, which keeps it) that a debugger mostly looks into.
# -DZV_FULL_DEBUG_INFO=ON gives them full information too.
option(ZV_FULL_DEBUG_INFO "Full debug information for the stand-ins, tools and benchmarks" OFF)
macro(zv_line_tables_only)
  if(NOT ZV_FULL_DEBUG_INFO AND NOT CMAKE_CXX_FLAGS_RELWITHDEBINFO MATCHES "-g1")
    add_compile_options(-g1)
  endif()
endmacro()

# zv_make_clang_test_pch(<out>): the test units' precompiled header under
# clang, made (once per compiler, options and text) in
# $ZV_PCH_DIR, else $XDG_CACHE_HOME/zv-test-pch or ~/.cache/zv-test-pch;
# <out> names the header's .pch file, or is empty where none can be made
# (the units then do without). The options are the test units' own that
# change what the header means: the language, the global options and
# definitions, the configuration's flags and the test options.
function(zv_make_clang_test_pch out)
  set(${out} "" PARENT_SCOPE)
  if(DEFINED ENV{ZV_PCH_DIR})
    set(root "$ENV{ZV_PCH_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(root "$ENV{XDG_CACHE_HOME}/zv-test-pch")
  elseif(DEFINED ENV{HOME})
    set(root "$ENV{HOME}/.cache/zv-test-pch")
  else()
    return()
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" cfg)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${cfg}}")
  list(APPEND flags -std=c++${CMAKE_CXX_STANDARD})
  get_directory_property(opts COMPILE_OPTIONS)
  foreach(o IN LISTS opts)
    if(o MATCHES "^\\$<\\$<COMPILE_LANGUAGE:CXX>:(.*)>$")
      list(APPEND flags "${CMAKE_MATCH_1}")
    elseif(NOT o MATCHES "^\\$<")
      list(APPEND flags "${o}")
    endif()
  endforeach()
  get_directory_property(defs COMPILE_DEFINITIONS)
  foreach(d IN LISTS defs)
    list(APPEND flags "-D${d}")
  endforeach()
  list(APPEND flags -DGTEST_HAS_PTHREAD=1 ${ZV_TEST_COMPILE_OPTIONS})
  set(text "// The test units' precompiled header (made at configure time).\n")
  foreach(h IN LISTS ZV_TEST_PCH_HEADERS)
    string(APPEND text "#include ${h}\n")
  endforeach()
  string(SHA256 key "${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_VERSION};${flags};${text}")
  string(SUBSTRING "${key}" 0 16 key)
  set(dir "${root}/${key}")
  set(header "${dir}/zv_test_pch.h")
  set(pch "${header}.pch")
  execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}" RESULT_VARIABLE bad
                  OUTPUT_QUIET ERROR_QUIET)
  if(bad OR NOT IS_DIRECTORY "${dir}")
    return()
  endif()
  # One configure at a time makes it: the header's time is part of what
  # the .pch checks, so it is written once and never touched again.
  file(LOCK "${dir}/lock" GUARD FUNCTION TIMEOUT 300 RESULT_VARIABLE locked)
  if(NOT locked STREQUAL "0")
    return()
  endif()
  if(NOT EXISTS "${header}")
    file(WRITE "${header}.tmp" "${text}")
    file(RENAME "${header}.tmp" "${header}")
  endif()
  # A header made before the system's headers changed no longer loads:
  # then it is made again.
  set(probe "${dir}/probe.cpp")
  if(NOT EXISTS "${probe}")
    file(WRITE "${probe}" "int zv_pch_probe() { return 0; }\n")
  endif()
  if(EXISTS "${pch}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} -include-pch ${pch} -fsyntax-only ${probe}
                    RESULT_VARIABLE bad OUTPUT_QUIET ERROR_QUIET)
    if(bad)
      file(REMOVE "${pch}")
    endif()
  endif()
  if(NOT EXISTS "${pch}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} -Xclang -fno-pch-timestamp
                            -x c++-header ${header} -o ${pch}.tmp
                    RESULT_VARIABLE bad OUTPUT_QUIET ERROR_VARIABLE err)
    if(bad)
      message(STATUS "Test header not precompiled (${err})")
      file(REMOVE "${pch}.tmp")
      return()
    endif()
    file(RENAME "${pch}.tmp" "${pch}")
  endif()
  set(${out} "${pch}" PARENT_SCOPE)
endfunction()

# Test sources build lighter than the firmware: no optimisation (they are
# mostly assertions and set-up, and the code under test keeps its own), line
# tables only for debug information (enough for stack traces and
# breakpoints by line; the code under test keeps its full information), and
# one precompiled header of the test framework and the standard library
# parts tests use most. Under the sanitizer build they (and the benchmarks)
# carry no fuzzing edge counters: only the code the fuzz targets link needs
# them, and at -O0 they cost a test unit about an eighth of its time.
# Under GCC the header is made once by the test main (sim_testing) and
# reused by every test binary and fixture; GCC's is cached by content across
# folders. Under clang the header is made at configure time in a folder of
# the user's cache named by its compiler, options and text: clang's header
# records the absolute paths of its inputs, so one made in the build folder
# would make every unit that used it miss the compiler cache in any other
# clone (CI's fresh one), where one at a path every clone shares is the same
# file for all of them. Without it a test unit costs about two seconds more.
set(ZV_TEST_COMPILE_OPTIONS -O0 -g1)
set(ZV_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <array> <atomic> <condition_variable> <cstdint> <cstdio> <cstring> <functional>
  <memory> <mutex> <string> <thread> <vector>)
set(ZV_TEST_PCH OFF)
set(ZV_TEST_CLANG_PCH "")
set(ZV_NO_FUZZ_COUNTERS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(ZV_FUZZ_TARGETS)
    set(ZV_NO_FUZZ_COUNTERS -fno-sanitize-coverage=inline-8bit-counters,pc-table)
    list(APPEND ZV_TEST_COMPILE_OPTIONS ${ZV_NO_FUZZ_COUNTERS})
  endif()
  zv_make_clang_test_pch(ZV_TEST_CLANG_PCH)
  if(ZV_TEST_CLANG_PCH)
    list(APPEND ZV_TEST_COMPILE_OPTIONS -include-pch ${ZV_TEST_CLANG_PCH})
  endif()
else()
  set(ZV_TEST_PCH ON)
  list(APPEND ZV_TEST_COMPILE_OPTIONS -Winvalid-pch)
endif()
function(zv_test_compile_setup name)
  target_compile_options(${name} PRIVATE ${ZV_TEST_COMPILE_OPTIONS})
  if(ZV_TEST_PCH AND NOT name STREQUAL "sim_testing")
    target_precompile_headers(${name} REUSE_FROM sim_testing)
  endif()
endfunction()

# zv_build_files(<target> <MACRO> <file> [<MACRO> <file>] ...)
# Gives a test or benchmark the build outputs it runs or reads (a target's
# file through $<TARGET_FILE:...>, or a path in the build tree) as
# MACRO = zv_build_file("path relative to the program's folder"),
# zv_build_file.h: an absolute path in a definition would differ between
# clones and miss the compiler cache for the whole unit.
function(zv_build_files target)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR odd "${n} % 2")
  if(n EQUAL 0 OR odd)
    message(FATAL_ERROR "zv_build_files(${target}): MACRO FILE pairs expected")
  endif()
  while(args)
    list(POP_FRONT args macro file)
    target_compile_definitions(${target} PRIVATE
      "${macro}=zv_build_file(\"$<PATH:RELATIVE_PATH,${file},$<TARGET_FILE_DIR:${target}>>\")")
  endwhile()
  # zv_build_file.h, and the build's time scale (zv_time_scale.h) for the
  # bounds of programs that run the chip.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/sim/testing/include
                                                ${PROJECT_SOURCE_DIR}/sim/facade/include)
endfunction()

# zv_testing(<component> [SOURCES ...] [DEPS ...])
# The component's reusable test fixtures, in <component>/testing/, as the
# target <component>_testing. Fixture sources may use the component's own
# src/ (to offer the accessors its tests need); their users see only
# testing/.
function(zv_testing component)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(name ${component}_testing)
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    # The component's private headers need what the component itself uses.
    get_target_property(inner ${component} LINK_LIBRARIES)
    if(NOT inner)
      set(inner "")
    endif()
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} sim_testing PRIVATE ${inner})
    zv_test_compile_setup(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} sim_testing)
  endif()
endfunction()

# zv_test(<name> [ONE_UNIT] [ALONE] [SHARDS n] SOURCES ... [DEPS ...])
# A GoogleTest binary beside its component. A unit test binary is one ctest
# entry that runs all its tests in one process (SHARDS n: n entries, each a
# GoogleTest shard of them): a test process's start and exit (the loader's
# relocations, the sanitizers' set-up and leak scan) cost about half a
# CPU-second, more than most unit tests themselves. Every whole-chip TEST
# is a ctest entry of its own, as is every TEST of a binary marked ALONE
# (its tests still leave state behind for the next one in the same
# process). With ZV_TEST_EACH every TEST of every binary is its own entry
# (ctest -R by test name).
# It sees its own component's src/ and test/ folders; of other components
# only what their targets export (include/, testing/).
# ONE_UNIT compiles its test files (those in test/) as one translation
# unit: for a component with several small test files, each of which would
# otherwise pay the test framework's fixed cost of a unit. Their file-local
# names must then differ. Other sources stay units of their own.
function(zv_test name)
  cmake_parse_arguments(ARG "ONE_UNIT;ALONE" "SHARDS" "SOURCES;DEPS" ${ARGN})
  if(ARG_ONE_UNIT)
    # Included by name from test/ (on the include path below), so the unit
    # reads the same in every clone and the compiler cache shares it.
    set(text "// Generated: the test files of ${name} as one unit.\n")
    set(merged "")
    foreach(f IN LISTS ARG_SOURCES)
      get_filename_component(abs "${f}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/test ${abs})
      if(NOT rel MATCHES "^\\.\\.")
        string(APPEND text "#include \"${rel}\"\n")
        list(APPEND merged ${f})
      endif()
    endforeach()
    if(NOT merged)
      message(FATAL_ERROR "test ${name}: ONE_UNIT but no source in test/")
    endif()
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_unit.cpp CONTENT "${text}")
    set_source_files_properties(${merged} PROPERTIES HEADER_FILE_ONLY ON)
    add_executable(${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}_unit.cpp ${ARG_SOURCES})
    # Included, a test file's fixtures in an unnamed namespace would count
    # as a header's (GCC's warning; clang has none such).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  foreach(dir src test)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
      target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} sim_testing GTest::gtest GTest::gmock)
  # Its own component's private headers need what the component uses.
  get_directory_property(own ZV_DIR_COMPONENTS)
  foreach(c IN LISTS own)
    get_target_property(inner ${c} LINK_LIBRARIES)
    if(inner)
      target_link_libraries(${name} PRIVATE ${inner})
    endif()
  endforeach()
  zv_test_compile_setup(${name})
  # A test program starts many times (a death test's child, a power cut's,
  # runs it again): linked at a fixed address, the loader has none of the
  # sanitizer build's 200,000 relocations to apply at each start.
  if(ZV_SANITIZE)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  set_target_properties(${name} PROPERTIES ZV_OWNER_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY ZV_TESTS ${name})
  set(label unit)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^sim(/|$)")
    set(label sim)
  elseif(rel MATCHES "^tests/system(/|$)")
    set(label system)
  endif()
  if(NOT label STREQUAL "unit")
    add_dependencies(zv_sim_system_tests ${name})
  endif()
  # Under ThreadSanitizer everything runs several times slower.
  set(timeout 300)
  if(ZV_TSAN)
    set(timeout 900)
  endif()
  # A whole-chip test runs the image, the modem and the launcher in real
  # time: it counts as two processors, so a parallel run leaves them the
  # cores their watchdogs expect.
  # No test sets a cost: ctest takes a test's time from the folder's last
  # run (scripts/test seeds a fresh folder's) only where none is set, and
  # starts the longest first, so the long whole-chip tests, which mostly
  # wait on real time, overlap the rest instead of ending the run.
  set(processors 1)
  if(label STREQUAL "system")
    set(processors 2)
  endif()
  set(slot cores)
  if(label STREQUAL "system")
    set(slot chips)
  endif()
  if(label STREQUAL "system" OR ARG_ALONE OR ZV_TEST_EACH)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${timeout} LABELS ${label} PROCESSORS ${processors}
                                    RESOURCE_GROUPS ${slot}:1)
    return()
  endif()
  # A whole binary runs longer than one test: twice the bound.
  math(EXPR timeout "${timeout} * 2")
  if(NOT ARG_SHARDS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS ${label})
    zv_test_slots(cores ${name})
    return()
  endif()
  # The shards of a long binary, each timed on its own.
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}/${i} COMMAND ${name})
    set_tests_properties(${name}/${i} PROPERTIES TIMEOUT ${timeout} LABELS ${label}
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}")
    zv_test_slots(cores ${name}/${i})
  endforeach()
endfunction()

# zv_test_slots(<cores|chips> <test>...): what a test takes of the machine
# when ctest runs with the resource file scripts/test writes: a slot of
# "cores" (a test that keeps a processor busy) or of "chips" (a whole chip
# that mostly waits on real time, counted apart so a machine with few
# cores still runs several at once). Every test names one; configuring
# lists any that does not.
function(zv_test_slots kind)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS ${kind}:1)
  set_property(GLOBAL APPEND PROPERTY ZV_SLOTTED_TESTS ${ARGN})
endfunction()

# zv_bench(<name> SOURCES ... [DEPS ...])
function(zv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ZV_BUILD_BENCH)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
    target_compile_options(${name} PRIVATE ${ZV_NO_FUZZ_COUNTERS})
    zv_bench_smoke(${name})
  endif()
endfunction()

# zv_bench_smoke(<name>): the test "<name>.smoke" (label bench) runs every
# benchmark of the program once for a short time, so a benchmark that
# crashes or reports an error fails the tests (the library itself exits 0
# after a benchmark's error). A benchmark with a fixed count of iterations
# runs once (ZV_BENCH_SMOKE, read by zv_bench::iterations).
function(zv_bench_smoke name)
  add_test(NAME ${name}.smoke COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(${name}.smoke PROPERTIES LABELS bench TIMEOUT 600
                       ENVIRONMENT ZV_BENCH_SMOKE=1
                       FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
  zv_test_slots(cores ${name}.smoke)
endfunction()

# ---- checks at the end of configuring -----------------------------------------

# Depth-first walk for dependency cycles among components.
function(zv_check_cycles_from node path)
  get_property(done GLOBAL PROPERTY ZV_CYCLE_DONE)
  if(node IN_LIST done)
    return()
  endif()
  list(FIND path ${node} at)
  if(NOT at EQUAL -1)
    list(SUBLIST path ${at} -1 cycle)
    list(APPEND cycle ${node})
    list(JOIN cycle " -> " text)
    message(${ZV_CHECK_LEVEL} "components depend on each other in a cycle: ${text}")
    return()
  endif()
  list(APPEND path ${node})
  get_target_property(deps ${node} ZV_DEPS)
  get_target_property(backends ${node} ZV_BACKENDS)
  foreach(d IN LISTS deps backends)
    if(TARGET ${d})
      get_target_property(l ${d} ZV_LAYER)
      if(l)
        zv_check_cycles_from(${d} "${path}")
      endif()
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZV_CYCLE_DONE ${node})
endfunction()

# Include folders a target's compilation sees: its own and, transitively,
# what its linked targets export.
function(zv_collect_includes target out)
  set(seen "")
  set(dirs "")
  get_target_property(own ${target} INCLUDE_DIRECTORIES)
  if(own)
    list(APPEND dirs ${own})
  endif()
  get_target_property(todo ${target} LINK_LIBRARIES)
  if(NOT todo)
    set(todo "")
  endif()
  while(todo)
    list(POP_FRONT todo t)
    if(t MATCHES "^\\$<LINK_ONLY:" OR NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(inc ${t} INTERFACE_INCLUDE_DIRECTORIES)
    if(inc)
      list(APPEND dirs ${inc})
    endif()
    get_target_property(more ${t} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND todo ${more})
    endif()
  endwhile()
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()

function(zv_check_components)
  get_property(components GLOBAL PROPERTY ZV_COMPONENTS)
  foreach(c IN LISTS components)
    get_target_property(layer ${c} ZV_LAYER)
    zv_layer_rank("${layer}" rank)
    get_target_property(deps ${c} ZV_DEPS)
    foreach(d IN LISTS deps)
      if(d STREQUAL "")
        continue()
      endif()
      set(dlayer "")
      if(TARGET ${d})
        get_target_property(dlayer ${d} ZV_LAYER)
      endif()
      if(layer STREQUAL "sim")
        continue()   # stand-ins may use whatever they need
      endif()
      if(NOT dlayer)
        message(${ZV_CHECK_LEVEL}
          "component ${c} (layer ${layer}) depends on ${d}, which is not a component: "
          "firmware uses only components and the platform layer")
      endif()
      if(dlayer STREQUAL "program" AND NOT layer STREQUAL "image")
        message(${ZV_CHECK_LEVEL}
          "component ${c} (layer ${layer}) links ${d}, a part only programs and the image link")
      endif()
      if(dlayer STREQUAL "sim")
        message(${ZV_CHECK_LEVEL}
          "component ${c} (layer ${layer}) links ${d}, a stand-in's implementation: "
          "firmware reaches the platform only through the platform layer "
          "(sim_facade, sim_bus, sim_cpu)")
      endif()
      zv_layer_rank("${dlayer}" drank)
      if(drank GREATER rank)
        message(${ZV_CHECK_LEVEL}
          "component ${c} (layer ${layer}) depends on ${d} (layer ${dlayer}), a higher layer")
      endif()
    endforeach()
    get_target_property(backends ${c} ZV_BACKENDS)
    if(backends AND NOT layer STREQUAL "platform")
      message(${ZV_CHECK_LEVEL} "component ${c} (layer ${layer}): only the platform layer has BACKENDS")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY ZV_CYCLE_DONE "")
  foreach(c IN LISTS components)
    zv_check_cycles_from(${c} "")
  endforeach()
  zv_check_link_lines("${components}")
endfunction()

# Whatever reaches a firmware library's link line: no stand-in's
# implementation but the kernel behind the platform's facades.
function(zv_check_link_lines components)
  set(allowed "")
  foreach(c IN LISTS components)
    get_target_property(backends ${c} ZV_BACKENDS)
    if(backends)
      list(APPEND allowed ${backends})
    endif()
  endforeach()
  foreach(c IN LISTS components)
    get_target_property(layer ${c} ZV_LAYER)
    if(layer STREQUAL "sim" OR layer STREQUAL "platform")
      continue()
    endif()
    set(seen "")
    get_target_property(todo ${c} LINK_LIBRARIES)
    get_target_property(more ${c} INTERFACE_LINK_LIBRARIES)
    set(todo ${todo} ${more})
    while(todo)
      list(POP_FRONT todo t)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
      if(NOT TARGET "${t}" OR t IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${t})
      get_target_property(tlayer ${t} ZV_LAYER)
      if(tlayer STREQUAL "sim" AND NOT t IN_LIST allowed)
        message(${ZV_CHECK_LEVEL}
          "the link line of component ${c} (layer ${layer}) holds ${t}, a stand-in's implementation")
      endif()
      if(tlayer STREQUAL "sim")
        continue()   # a backend's own links are the stand-in's business
      endif()
      get_target_property(next ${t} INTERFACE_LINK_LIBRARIES)
      if(next)
        list(APPEND todo ${next})
      endif()
      get_target_property(next ${t} LINK_LIBRARIES)
      if(next)
        list(APPEND todo ${next})
      endif()
    endwhile()
  endforeach()
endfunction()

# The tests of a folder and of every folder below it.
function(zv_collect_dir_tests dir out)
  get_property(found DIRECTORY ${dir} PROPERTY TESTS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subs)
    zv_collect_dir_tests(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zv_check_tests)
  zv_collect_dir_tests(${CMAKE_SOURCE_DIR} all_tests)
  get_property(slotted GLOBAL PROPERTY ZV_SLOTTED_TESTS)
  list(REMOVE_ITEM all_tests ${slotted})
  if(all_tests)
    list(JOIN all_tests " " text)
    message(${ZV_CHECK_LEVEL} "tests without a slot (zv_test_slots): ${text}")
  endif()
  get_property(tests GLOBAL PROPERTY ZV_TESTS)
  foreach(t IN LISTS tests)
    get_target_property(owner ${t} ZV_OWNER_DIR)
    zv_collect_includes(${t} dirs)
    foreach(dir IN LISTS dirs)
      get_filename_component(leaf "${dir}" NAME)
      if(leaf STREQUAL "src" OR leaf STREQUAL "test")
        cmake_path(IS_PREFIX owner "${dir}" NORMALIZE mine)
        if(NOT mine)
          message(${ZV_CHECK_LEVEL}
            "test ${t} includes ${dir}: another component's private folder "
            "(use its include/ or its <component>_testing fixtures)")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# ---- what firmware sources include ------------------------------------------
# Firmware runs on the kernel's threads: it synchronises with the kernel's
# primitives (zvrt_guard.h), never the host's. A host lock held across a
# kernel call stalls the one simulated CPU, and one taken outside the kernel
# orders nothing the kernel knows of.
set(ZV_HOST_SYNC_REGEX
    "#[ \t]*include[ \t]*<(mutex|shared_mutex|condition_variable|thread|future|semaphore|latch|barrier|stop_token)>|std::(mutex|recursive_mutex|timed_mutex|recursive_timed_mutex|shared_mutex|shared_timed_mutex|lock_guard|unique_lock|scoped_lock|shared_lock|condition_variable|condition_variable_any|thread|jthread|counting_semaphore|binary_semaphore|latch|barrier|async)[^a-z_]")

# The source files and public headers of each firmware component (not the
# platform's facades nor the stand-ins), as "component|file" pairs: its own
# sources, what its include/ holds, and the private headers of a folder no
# part shares (a part's sources may reach above their folder's layer).
function(zv_firmware_files out)
  get_property(components GLOBAL PROPERTY ZV_COMPONENTS)
  get_property(parts GLOBAL PROPERTY ZV_PARTS)
  set(part_dirs "")
  foreach(p IN LISTS parts)
    if(TARGET ${p}_objects)
      get_target_property(d ${p}_objects SOURCE_DIR)
      list(APPEND part_dirs "${d}")
    endif()
  endforeach()
  set(pairs "")
  foreach(c IN LISTS components)
    get_target_property(layer ${c} ZV_LAYER)
    if(layer STREQUAL "sim" OR layer STREQUAL "platform")
      continue()
    endif()
    get_target_property(dir ${c} SOURCE_DIR)
    get_target_property(type ${c} TYPE)
    set(files "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(srcs ${c} SOURCES)
      foreach(f IN LISTS srcs)
        get_filename_component(abs "${f}" ABSOLUTE BASE_DIR ${dir})
        list(APPEND files "${abs}")
      endforeach()
      if(NOT dir IN_LIST part_dirs)
        file(GLOB_RECURSE priv "${dir}/src/*.h" "${dir}/src/*.hpp")
        list(APPEND files ${priv})
      endif()
    endif()
    file(GLOB_RECURSE pub "${dir}/include/*.h" "${dir}/include/*.hpp")
    list(APPEND files ${pub})
    foreach(f IN LISTS files)
      list(APPEND pairs "${c}|${f}")
    endforeach()
  endforeach()
  set(${out} "${pairs}" PARENT_SCOPE)
endfunction()

# Each firmware file: no host synchronisation, and no header of a component
# in a higher layer (the link check cannot see a header reached through
# another component's include path).
function(zv_check_firmware_includes)
  get_property(components GLOBAL PROPERTY ZV_COMPONENTS)
  # Public header name -> the lowest layer that exports it.
  set(names "")
  foreach(c IN LISTS components)
    get_target_property(layer ${c} ZV_LAYER)
    get_target_property(dir ${c} SOURCE_DIR)
    if(NOT IS_DIRECTORY "${dir}/include")
      continue()
    endif()
    zv_layer_rank("${layer}" rank)
    file(GLOB_RECURSE hdrs RELATIVE "${dir}/include" "${dir}/include/*.h" "${dir}/include/*.hpp")
    foreach(h IN LISTS hdrs)
      string(MAKE_C_IDENTIFIER "${h}" key)
      if(DEFINED zv_hdr_rank_${key})
        if(rank LESS zv_hdr_rank_${key})
          set(zv_hdr_rank_${key} ${rank})
          set(zv_hdr_owner_${key} ${c})
        endif()
      else()
        set(zv_hdr_rank_${key} ${rank})
        set(zv_hdr_owner_${key} ${c})
      endif()
    endforeach()
  endforeach()
  zv_firmware_files(pairs)
  foreach(pair IN LISTS pairs)
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 c)
    list(GET pair 1 f)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    # One read a file: the lines that include something or name std::.
    file(STRINGS "${f}" lines REGEX "#[ \t]*include|std::")
    get_target_property(layer ${c} ZV_LAYER)
    zv_layer_rank("${layer}" rank)
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(line MATCHES "^//|^\\*")
        continue()
      endif()
      if(line MATCHES "${ZV_HOST_SYNC_REGEX}")
        message(${ZV_CHECK_LEVEL}
          "${rel} (component ${c}) uses the host's synchronisation: ${line}; "
          "firmware uses the kernel's (zvrt_guard.h)")
      endif()
      if(NOT line MATCHES "^#[ \t]*include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" key)
      if(DEFINED zv_hdr_rank_${key} AND zv_hdr_rank_${key} GREATER rank)
        set(owner ${zv_hdr_owner_${key}})
        get_target_property(olayer ${owner} ZV_LAYER)
        message(${ZV_CHECK_LEVEL}
          "${rel} (component ${c}, layer ${layer}) includes ${CMAKE_MATCH_1} of ${owner} "
          "(layer ${olayer}), a higher layer")
      endif()
    endforeach()
  endforeach()
endfunction()

function(zv_list_pending)
  get_property(pending GLOBAL PROPERTY ZV_PENDING)
  list(LENGTH pending n)
  # The list is the stand-ins, all of them: each listed file opens with its
  # marker, and no *_pending.cpp file of the firmware stays off the list.
  set(listed "")
  foreach(p IN LISTS pending)
    string(REPLACE "|" ";" parts "${p}")
    list(GET parts 1 file)
    list(APPEND listed "${file}")
    file(STRINGS "${CMAKE_SOURCE_DIR}/${file}" first LIMIT_COUNT 1)
    if(NOT first MATCHES "^// PENDING: ")
      message(${ZV_CHECK_LEVEL} "${file} is listed as a stand-in but does not open with \"// PENDING: \"")
    endif()
  endforeach()
  file(GLOB_RECURSE named RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/apps_proc/*_pending.cpp)
  foreach(f IN LISTS named)
    if(NOT f IN_LIST listed)
      message(${ZV_CHECK_LEVEL} "${f} is named as a stand-in but no component lists it under PENDING")
    endif()
  endforeach()
  message(STATUS "Stand-ins for owners not built yet (${n}):")
  foreach(p IN LISTS pending)
    string(REPLACE "|" ";" parts "${p}")
    list(GET parts 0 owner)
    list(GET parts 1 file)
    string(LENGTH "${owner}" len)
    math(EXPR pad "22 - ${len}")
    if(pad LESS 1)
      set(pad 1)
    endif()
    string(REPEAT " " ${pad} spaces)
    message(STATUS "  ${owner}${spaces}${file}")
  endforeach()
  get_property(files GLOBAL PROPERTY ZV_PENDING_RECORDS)
  foreach(f IN LISTS files)
    file(STRINGS "${f}" lines REGEX "\"[^\"]+\".*rcinit_pending_(init|task)")
    set(names "")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "\"([^\"]+)\".*rcinit_pending_(init|task)" _ "${line}")
      if(CMAKE_MATCH_2 STREQUAL "task")
        list(APPEND names "${CMAKE_MATCH_1}(task)")
      else()
        list(APPEND names "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    list(LENGTH names n)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    message(STATUS "Start-up records of owners not built yet (${n}), in ${rel}:")
    zv_list_wrapped("${names}")
  endforeach()
  get_property(files GLOBAL PROPERTY ZV_PENDING_SERVICES)
  foreach(f IN LISTS files)
    set(row "{ *([0-9]+), *([0-9]+), *nullptr *}, *// *(.*)$")
    file(STRINGS "${f}" lines REGEX "${row}")
    list(LENGTH lines n)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    message(STATUS "Module-service rows without a handler (${n}), in ${rel}:")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "${row}" _ "${line}")
      math(EXPR last "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2} - 1")
      message(STATUS "  ${CMAKE_MATCH_1}-${last}  ${CMAKE_MATCH_3}")
    endforeach()
  endforeach()
endfunction()

# Names as status lines of at most about 76 characters.
function(zv_list_wrapped names)
  set(line "")
  foreach(name IN LISTS names)
    string(LENGTH "${line} ${name}" len)
    if(line AND len GREATER 76)
      message(STATUS " ${line}")
      set(line "")
    endif()
    string(APPEND line " ${name}")
  endforeach()
  if(line)
    message(STATUS " ${line}")
  endif()
endfunction()

# The components of each layer as configure knows them, one line a layer
# (build/zv_layers.txt): docs/architecture.md's lists are checked against it.
function(zv_write_layer_map)
  get_property(components GLOBAL PROPERTY ZV_COMPONENTS)
  get_property(parts GLOBAL PROPERTY ZV_PARTS)
  set(text "")
  foreach(layer IN LISTS ZV_LAYERS ITEMS sim)
    set(in "")
    foreach(c IN LISTS components)
      get_target_property(l ${c} ZV_LAYER)
      if(l STREQUAL layer)
        list(APPEND in ${c})
      endif()
    endforeach()
    list(SORT in)
    list(JOIN in " " line)
    string(APPEND text "${layer}: ${line}\n")
  endforeach()
  list(SORT parts)
  list(JOIN parts " " line)
  string(APPEND text "parts: ${line}\n")
  file(WRITE ${CMAKE_BINARY_DIR}/zv_layers.txt "${text}")
endfunction()

# Every component and part with its folder and layer, as a table
# (build/zv_components.md): docs/guide/components.md holds a copy, checked
# against it. Rows follow the folders, so the table reads as the tree.
function(zv_write_component_table)
  get_property(components GLOBAL PROPERTY ZV_COMPONENTS)
  get_property(parts GLOBAL PROPERTY ZV_PARTS)
  set(rows "")
  foreach(c IN LISTS components parts)
    get_target_property(dir ${c} SOURCE_DIR)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
    if(c IN_LIST parts)
      set(layer "part")
    else()
      get_target_property(layer ${c} ZV_LAYER)
    endif()
    list(APPEND rows "${folder} ${c} ${layer}")   # a folder before its subfolders
  endforeach()
  list(SORT rows)
  set(text "| Component | Folder | Layer |\n|---|---|---|\n")
  foreach(r IN LISTS rows)
    string(REPLACE " " ";" f "${r}")
    list(GET f 0 folder)
    list(GET f 1 c)
    list(GET f 2 layer)
    string(APPEND text "| `${c}` | `${folder}` | ${layer} |\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/zv_components.md "${text}")
endfunction()

function(zv_check_all)
  zv_write_layer_map()
  zv_write_component_table()
  zv_check_components()
  zv_check_tests()
  zv_check_firmware_includes()
  zv_list_pending()
endfunction()

# Every check runs once the whole tree is configured.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zv_check_all)
