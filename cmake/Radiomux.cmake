# Helpers shared by the subdirectories.

# radiomux_library(<name> DIRS <dir>... LIBS <dep>...)
# A static library made of every .cpp/.c in the given directories.
function(radiomux_library name)
  cmake_parse_arguments(A "" "" "DIRS;LIBS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# radiomux_test(<name> DIR <dir> LIBS <dep>...)
# One GoogleTest executable made of every .cpp in <dir>; each test runs in its
# own process so that environment and process-wide state never leak between them.
# Every test carries its executable's name as a label, so that a set of
# executables can be run with `ctest -L`.
function(radiomux_test name)
  cmake_parse_arguments(A "" "DIR" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_LIBS} testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  # Tests start the tools (broker, trace server, peers) from the build tree.
  target_compile_definitions(${name} PRIVATE RADIOMUX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()

# radiomux_fuzzer(<name> SOURCES <src>... LIBS <dep>... [SECONDS n])
# A libFuzzer target, run for a bounded time as a test. Not in a ThreadSanitizer
# build: the fuzz inputs run on one thread and are covered by the ASan build.
function(radiomux_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT RADIOMUX_FUZZ OR RADIOMUX_TSAN)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  add_test(NAME fuzz.${name}
           COMMAND ${name} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -print_final_stats=0)
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()
