# Tests: GoogleTest for the pure C++ logic, pytest (Debian's interpreter) for the Python surface.
# Both run through CTest. Included from the top-level CMakeLists.txt.

# The main job builds without GoogleTest (scripts/check does not install it); scripts/test does.
find_package(GTest)
if(NOT GTest_FOUND)
    message(STATUS "GoogleTest not found: the tests are not built (scripts/test installs it)")
    return()
endif()

# waypost_gtest(<name> SOURCES ... [LIBS ...])
function(waypost_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE waypost_core ${ARG_LIBS} GTest::gtest GTest::gtest_main)
    target_compile_options(${name} PRIVATE ${WAYPOST_WARNINGS})
    target_compile_definitions(${name} PRIVATE WAYPOST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS gtest)
endfunction()

# waypost_pytest(<name> <folder under tests/>): one CTest entry running pytest on the folder.
function(waypost_pytest name folder)
    add_test(NAME ${name}
        COMMAND /usr/bin/python3 -m pytest -q -ra -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/${folder}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "PYTHONPATH=${WAYPOST_PYTHON_DIR};WAYPOST_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1;WAYPOST_SUITE=${name}"
        TIMEOUT 1800 FIXTURES_REQUIRED fixture_packages)
    if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.27)
        # A suite past its time is asked to stop first (SIGTERM), so that its fixtures purge what
        # they installed; older CTest kills it at once, which the sweep below mends.
        set_tests_properties(${name} PROPERTIES TIMEOUT_SIGNAL_NAME SIGTERM
            TIMEOUT_SIGNAL_GRACE_PERIOD 60)
    endif()
endfunction()

# Before every suite that installs fixture packages (and runs the launcher): what the machine's own
# Waypost folders hold. After them: purges the packages a killed suite left behind, and fails when
# those folders changed meanwhile.
set(WAYPOST_MACHINE_REPORT ${CMAKE_BINARY_DIR}/machine-report-snapshot.json)
add_test(NAME machine_report_snapshot
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/fixtures/machine_report.py save
        ${WAYPOST_MACHINE_REPORT})
set_tests_properties(machine_report_snapshot PROPERTIES FIXTURES_SETUP fixture_packages)
add_test(NAME fixture_packages_sweep
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/fixtures/package_manager.py sweep
        --unchanged-since ${WAYPOST_MACHINE_REPORT})
set_tests_properties(fixture_packages_sweep PROPERTIES FIXTURES_CLEANUP fixture_packages)

# Test-only extension module that drives the shared binding support (never shipped).
pybind11_add_module(_glue_probe tests/core/glue_probe.cpp)
target_link_libraries(_glue_probe PRIVATE waypost_pyglue)
target_compile_options(_glue_probe PRIVATE ${WAYPOST_WARNINGS})
set_target_properties(_glue_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${WAYPOST_PYTHON_DIR})

waypost_gtest(core_test SOURCES tests/core/process_test.cpp tests/core/text_test.cpp
    tests/core/new_file_test.cpp tests/core/private_lock_test.cpp
    tests/core/checked_folder_test.cpp tests/core/regular_file_test.cpp)
# The in-process ELF facts against nm, objdump, strings and md5sum, and Depends parsing against
# python3-apt; the ldd fast path against the real ldd over the system's ELF files.
waypost_gtest(core_elf_test SOURCES tests/core/elf_test.cpp tests/core/apt_depends_test.cpp)
# What nothing a command starts may leave behind, each case with and without PID namespaces: its own
# process, since the fallback makes it the subreaper of what it starts.
add_executable(process_helper tests/core/process_helper.c)
target_link_libraries(process_helper PRIVATE Threads::Threads)
waypost_gtest(core_containment_test SOURCES tests/core/containment_test.cpp)
target_compile_definitions(core_containment_test PRIVATE
    WAYPOST_PROCESS_HELPER="$<TARGET_FILE:process_helper>")
add_dependencies(core_containment_test process_helper)
waypost_gtest(core_ldd_test SOURCES tests/core/ldd_test.cpp)
# GIO's content types in process against `gio info` (root and another user).
waypost_gtest(core_content_type_test SOURCES tests/core/content_type_test.cpp LIBS waypost_content_type)
waypost_pytest(core_py core)
# The tests' own fixtures: dpkg's locks, and no fixture package left behind by a stopped suite.
waypost_pytest(fixtures_py fixtures)

include(tests/suites.cmake OPTIONAL)
