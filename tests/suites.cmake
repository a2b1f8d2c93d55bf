# Test suites by subsystem (one block each). Included from tests/tests.cmake.

# Package facts: ELF facts, check base, package table and target-release collectors.
waypost_gtest(inventory_test SOURCES tests/inventory/elf_test.cpp tests/inventory/apt_depends_test.cpp)
waypost_pytest(inventory_py inventory)

# ELF linkage collection: the ldd fast path against ldd, the ELF collector.
waypost_gtest(elfscan_ldd_test SOURCES tests/elfscan/ldd_test.cpp)
waypost_gtest(elfscan_test SOURCES tests/elfscan/elf_scan_test.cpp LIBS waypost_elf_scan)
waypost_pytest(elfscan_py elfscan)

# Host and package queries: the native logic, then host_tools and package_roster from Python.
waypost_gtest(host_test SOURCES tests/host/host_tools_test.cpp LIBS waypost_host)
waypost_pytest(host_py host)

# Run-time services: the native result-database layer, then the four modules from Python.
waypost_gtest(runtime_test SOURCES tests/runtime/result_db_test.cpp LIBS waypost_result_db)
waypost_pytest(runtime_py runtime)

# Library linkage comparison: the native judging, then the comparers and the launcher's phases.
waypost_gtest(verdict_test SOURCES tests/verdict/verdict_test.cpp LIBS waypost_linkage_verdict waypost_result_db)
waypost_pytest(verdict_py verdict)
waypost_gtest(verdict_symbols_test SOURCES tests/verdict/symbol_compare_test.cpp
    LIBS waypost_linkage_verdict)

# The launcher run as a person runs it.
waypost_pytest(launcher_py launcher)

# System facts: the native walk and file reading, then platform_scan and host_match from Python.
waypost_gtest(sysfacts_test SOURCES tests/sysfacts/system_facts_test.cpp LIBS waypost_platform_facts)
waypost_pytest(sysfacts_py sysfacts)

# Report writer: the native page and sheet logic, then the module from Python (page, workbook,
# browser, launcher).
waypost_gtest(report_test SOURCES tests/report/report_page_test.cpp LIBS waypost_report_page)
waypost_pytest(report_py report)

# Kinfold: the open-file recorder's native logic, then the package, its tables and the recorder's
# dialogue from Python.
waypost_gtest(kinfold_test SOURCES tests/kinfold/open_files_test.cpp LIBS kinfold_open_files)
waypost_pytest(kinfold_py kinfold)

# Finish notifier: the program's removal and exported names, the notification on a private bus.
add_executable(notify-driver tests/notifier/notify_driver.cpp)
target_link_libraries(notify-driver PRIVATE zarn_toast_notify)
target_compile_options(notify-driver PRIVATE ${WAYPOST_WARNINGS})
set_target_properties(notify-driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/notifier)
waypost_pytest(notifier_py notifier)

# Extra-library symbol collection: the native listing and file selection, then source_scan from
# Python over installed fixture packages.
waypost_gtest(xlib_test SOURCES tests/xlib/source_scan_test.cpp LIBS waypost_source_scan)
waypost_pytest(xlib_py xlib)

# Package file collectors: desktop, service, shell, configuration, permission, unit and D-Bus facts.
waypost_pytest(filescan_py filescan)

# Static dependency check: the native rules and readers, then Kinfold.declared_needs and the
# command waypost-depcheck from Python over fixture packages and a local apt-file repository.
waypost_gtest(depcheck_test SOURCES tests/depcheck/dep_check_test.cpp LIBS kinfold_dep_check)
waypost_pytest(depcheck_py depcheck)

# Library-directory symbol migration: the native comparison, then LibInDirInfo from Python.
waypost_gtest(libdir_test SOURCES tests/libdir/lib_in_dir_test.cpp LIBS waypost_lib_in_dir)
waypost_pytest(libdir_py libdir)

# Script and runtime collectors: Python imports and module records, Java archives, Qt.
waypost_pytest(scripts_py scripts)

# Repairs: configuration files, Java runtime, system files and execution-control marking.
waypost_pytest(repair_py repair)

# Package file comparison: the comparers over installed fixture packages and their collected facts.
waypost_pytest(contentverdict_py contentverdict)
waypost_pytest(devscripts_py devscripts)
