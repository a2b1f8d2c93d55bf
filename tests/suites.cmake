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

# The launcher run as a person runs it.
waypost_pytest(launcher_py launcher)
