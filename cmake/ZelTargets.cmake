# One static library per folder under src/; its DEPS are the libraries it uses, which the layering in
# src/CMakeLists.txt allows its folder.
#   zel_library(NAME storage SOURCES a.cc b.cc DEPS zel_core zel_os PRIVATE_LIBS OpenSSL::Crypto)
function(zel_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(target zel_${ARG_NAME})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# The test programs' precompiled header (ZEL_PRECOMPILED_HEADERS): the test frameworks, the JSON
# library and the standard headers that nearly every test file includes (cmake/test_pch.h), parsed
# once per build folder instead of once per unity batch. zel_test_pch() makes it in the calling
# folder, whose compile options must be those of the test programs' folders: the compiler refuses
# a header built with other options (-Winvalid-pch, an error under ZEL_WARNINGS_AS_ERRORS).
# The libraries go without: their batches include less of the standard library, and loading the
# header cost them about as much as it saved.
function(zel_test_pch)
  if(ZEL_PRECOMPILED_HEADERS)
    add_library(zel_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
    target_precompile_headers(zel_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
    zel_test_code(zel_test_pch)
  endif()
endfunction()

# What a test program's own files are compiled with, the same for its precompiled headers.
function(zel_test_code target)
  # Tests write their fixtures and check answers with the JSON library, a second opinion beside
  # the launcher's own reader and writer.
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
  # The tests' own code at -O1: the code under test keeps the build's level in its libraries, and a
  # test file's expansion of GoogleTest's macros costs a tenth to a fifth less to compile.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  # The window's libraries compile their users with -pthread (which defines _REENTRANT); every test
  # file is compiled so, and one precompiled header then serves all of them.
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# One GoogleTest executable per test file group; tests are discovered by ctest.
#   zel_test(NAME core_sync SOURCES sync_test.cc DEPS zel_core LABELS slow)
# RESOURCE_LOCK keeps tests that share something machine-wide from running at the same time
# (ctest -j), e.g. "game-process": tests that start a process named like the game, or that
# need none to be running, since the launcher looks for it among all the machine's processes.
# PRIVATE_PIDS runs each test in a PID namespace of its own (tests/support/private_pids.c), where
# it sees and touches no other test's processes.
# COST is about how many seconds one test of the file takes on two cores. ctest -j starts the
# costliest first, and keeps a given COST over the times it measured itself; without one a fresh
# build folder (CI's) runs the tests in the order they are listed, which leaves the long window
# tests, listed last, running alone at the end. Tests that take turns through a RESOURCE_LOCK get
# one too, so that their turns begin early instead of lining up at the end.
function(zel_test)
  cmake_parse_arguments(ARG "PRIVATE_PIDS" "NAME;TIMEOUT;RESOURCE_LOCK;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  set(target test_${ARG_NAME})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  zel_test_code(${target})
  if(TARGET zel_test_pch)
    target_precompile_headers(${target} REUSE_FROM zel_test_pch)
  endif()
  if(ARG_PRIVATE_PIDS)
    # The test command, and the listing of the tests, go through the runner.
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ZEL_PRIVATE_PIDS})
    add_dependencies(${target} private_pids)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()

# A bench program. Each run keeps its files in a scratch folder of its own (bench/support): a bench
# with its OWN_MAIN calls run_in_scratch() first; the others get the shared main.
function(zel_benchmark)
  cmake_parse_arguments(ARG "OWN_MAIN" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  if(ARG_OWN_MAIN)
    target_link_libraries(${ARG_NAME} PRIVATE zel_bench_scratch)
  else()
    target_link_libraries(${ARG_NAME} PRIVATE zel_bench_main)
  endif()
endfunction()
