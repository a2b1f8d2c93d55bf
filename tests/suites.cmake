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

# Extra-library symbol collection: the native listing and file selection, then source_scan from
# Python over installed fixture packages.
waypost_gtest(xlib_test SOURCES tests/xlib/source_scan_test.cpp LIBS waypost_source_scan)
waypost_pytest(xlib_py xlib)
