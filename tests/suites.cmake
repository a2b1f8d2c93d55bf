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

# The launcher run as a person runs it.
waypost_pytest(launcher_py launcher)

# System facts: the native walk and file reading, then platform_scan and host_match from Python.
waypost_gtest(sysfacts_test SOURCES tests/sysfacts/system_facts_test.cpp LIBS waypost_platform_facts)
waypost_pytest(sysfacts_py sysfacts)

# Library-directory symbol migration: the native comparison, then LibInDirInfo from Python.
waypost_gtest(libdir_test SOURCES tests/libdir/lib_in_dir_test.cpp LIBS waypost_lib_in_dir)
waypost_pytest(libdir_py libdir)
