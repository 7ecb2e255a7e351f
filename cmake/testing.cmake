# GoogleTest binaries: one per subsystem, from tests/<subsystem>/*.cpp.
if(CMAKE_CROSSCOMPILING)
  # Built from the sources Debian installs, with the cross compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(KX_GTEST gtest gtest_main)
  # gtest's own sources do not build warning-free under -Werror everywhere.
  foreach(t gtest gtest_main)
    target_compile_options(${t} PRIVATE -Wno-error)
  endforeach()
else()
  find_package(GTest REQUIRED)
  set(KX_GTEST GTest::gtest GTest::gtest_main)
endif()
find_package(Threads REQUIRED)
include(GoogleTest)

file(GLOB KX_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(kx_testsupport STATIC ${KX_SUPPORT_SOURCES})
target_include_directories(kx_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
# Test code is compiled for quick builds and readable traces, whatever the
# product's build type; the product's own objects keep theirs.
set(KX_TEST_COMPILE_OPTIONS -O1 -g)
target_compile_options(kx_testsupport PRIVATE ${KX_TEST_COMPILE_OPTIONS})
target_link_libraries(kx_testsupport PUBLIC kx_lib kxboot_machine ${KX_GTEST} Threads::Threads)
target_compile_definitions(kx_testsupport PRIVATE
  KX_EXECUTABLE="$<TARGET_FILE:kestrix>"
  KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KX_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(kx_testsupport kestrix)

foreach(sub core lib ${KX_SUBSYSTEMS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${sub}/*.cpp)
  if(NOT tests)
    continue()
  endif()
  add_executable(test_${sub} ${tests})
  target_link_libraries(test_${sub} PRIVATE kx_testsupport)
  target_compile_options(test_${sub} PRIVATE ${KX_TEST_COMPILE_OPTIONS})
  if(TARGET kx_${sub})
    target_link_libraries(test_${sub} PRIVATE kx_${sub})
  endif()
  target_link_libraries(test_${sub} PRIVATE kx_lib)
  gtest_discover_tests(test_${sub}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300
    TEST_PREFIX "${sub}.")
endforeach()

# Tests that share something of the whole machine run one at a time: each
# call gives a lock (also their label) and the tests, named as ctest lists
# them (ctest -N -L LOCK).
function(kx_lock_tests lock)
  set(content "")
  foreach(t ${ARGN})
    string(APPEND content "set_tests_properties([==[${t}]==] PROPERTIES LABELS ${lock} RESOURCE_LOCK ${lock})\n")
  endforeach()
  set(file ${CMAKE_BINARY_DIR}/${lock}-tests.cmake)
  file(WRITE ${file} "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# Cases timed by real daemons' own timers: the parallel pack never runs two
# of them against each other.
function(kx_realtime_tests)
  kx_lock_tests(realtime ${ARGN})
endfunction()

# The kernel's log is one per machine, and a klogd that reads it takes its
# lines from every other: the klogd test and the boots that start one.
kx_lock_tests(kernel_log
  logging.Klogd.KernelLinesReachTheLogAndTheConsoleLevelIsSet
  [[system.Builds/MakeRun.BootsToTheConsoleAndGivesTheTerminalBack/host  # GetParam() = "host"]]
  [[system.Builds/MakeRun.BootsToTheConsoleAndGivesTheTerminalBack/mips  # GetParam() = "mips"]])

foreach(part ${KX_SUBSYSTEMS} lib core)
  include(${CMAKE_SOURCE_DIR}/cmake/${part}-tests.cmake OPTIONAL)
endforeach()
