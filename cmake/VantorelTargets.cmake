# Helpers shared by every folder's CMakeLists.txt.

# vt_library(NAME SOURCES... ) makes vt_NAME (STATIC) with the alias vt::NAME.
function(vt_library name)
  add_library(vt_${name} STATIC ${ARGN})
  add_library(vt::${name} ALIAS vt_${name})
endfunction()

# vt_gtest(TARGET SOURCES src... LIBS lib... [LABELS l...] [THREADED] [TIMEOUT s] [PROCESSORS n])
# One GoogleTest executable; each test case becomes a ctest test. THREADED puts the
# executable into the ThreadSanitizer build (target threaded_tests) as well.
# PROCESSORS: the cores each case keeps busy (an encoder's threads), so that
# ctest -j does not start more work than the machine has cores for.
set_property(GLOBAL PROPERTY VT_THREADED_TESTS "")
function(vt_gtest target)
  cmake_parse_arguments(T "THREADED" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VT_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  # The discovered tests' properties are written out as plain words, so a test
  # carries one label; the ThreadSanitizer run selects what it built instead.
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "vt_gtest(${target}): one label per test executable")
  endif()
  if(T_THREADED)
    set_property(GLOBAL APPEND PROPERTY VT_THREADED_TESTS ${target})
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Discovery at test time: sanitizer builds need not run every binary while building.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} SKIP_RETURN_CODE 77)
endfunction()

# A target that builds only the threaded test executables, for the ThreadSanitizer run.
function(vt_finish_threaded_tests)
  get_property(targets GLOBAL PROPERTY VT_THREADED_TESTS)
  add_custom_target(threaded_tests)
  if(targets)
    add_dependencies(threaded_tests ${targets})
  endif()
endfunction()

# vt_fuzzer(NAME SOURCES src... LIBS lib... CORPUS dir [DICT file])
# A libFuzzer target: SOURCES define LLVMFuzzerTestOneInput (and may define
# LLVMFuzzerInitialize). In the fuzz build (VT_FUZZ=ON, clang) it is a libFuzzer
# executable, built by the target `fuzzers` and listed in fuzzers.txt of the
# build tree for scripts/fuzz.sh; in the other builds with tests but the
# ThreadSanitizer one it is linked with a small driver that replays each file
# of CORPUS once, as a unit test, so the seeds and every crash turned into a
# seed stay regression cases.
set_property(GLOBAL PROPERTY VT_FUZZERS "")
option(VT_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(VT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VT_FUZZ needs clang (libFuzzer)")
  endif()
  add_custom_target(fuzzers)
endif()
function(vt_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "vt_fuzzer(${name}): CORPUS is required")
  endif()
  get_filename_component(corpus "${F_CORPUS}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${corpus}")
    message(FATAL_ERROR "vt_fuzzer(${name}): no corpus directory ${corpus}")
  endif()
  set(dict "")
  if(F_DICT)
    get_filename_component(dict "${F_DICT}" ABSOLUTE)
  endif()
  if(VT_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    add_dependencies(fuzzers ${name})
    set_property(GLOBAL APPEND PROPERTY VT_FUZZERS "${name}|$<TARGET_FILE:${name}>|${corpus}|${dict}")
  elseif(VT_BUILD_TESTS AND NOT VT_SANITIZE STREQUAL "thread")
    # The ThreadSanitizer build makes only the threaded tests (threaded_tests);
    # a replay registered there would never be built.
    add_executable(${name}_replay ${F_SOURCES} "${PROJECT_SOURCE_DIR}/tests/support/fuzz/replay_main.cc")
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay "${corpus}")
    set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()

# Writes fuzzers.txt (NAME|EXECUTABLE|CORPUS|DICT per line) for scripts/fuzz.sh.
function(vt_finish_fuzzers)
  get_property(entries GLOBAL PROPERTY VT_FUZZERS)
  if(NOT VT_FUZZ)
    return()
  endif()
  string(REPLACE ";" "\n" text "${entries}")
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/fuzzers.txt" CONTENT "${text}\n")
endfunction()
