# Test suites, one block per module, in the folder that mirrors the module's own. Included from
# tests/tests.cmake.

# Waypost.probe_base: the check bases on real files.
waypost_pytest(probe_base_py probe_base)

# Waypost.host_tools: the native host logic, then the module from Python.
waypost_gtest(host_tools_test SOURCES tests/host_tools/host_tools_test.cpp LIBS waypost_host)
waypost_pytest(host_tools_py host_tools)

# Waypost.package_roster: the roster on installed fixture packages.
waypost_pytest(package_roster_py package_roster)

# Waypost.result_store: the native result-database layer, then the handle and the table texts.
waypost_gtest(result_store_test SOURCES tests/result_store/result_db_test.cpp
    LIBS waypost_result_db)
waypost_pytest(result_store_py result_store)

# Waypost.run_settings, Waypost.journal (with the modes of what a run writes), Waypost.progress_bus.
waypost_pytest(run_settings_py run_settings)
waypost_pytest(journal_py journal)
waypost_pytest(progress_bus_py progress_bus)

# Waypost.package_inventory: the package table, the ldd parser, the target release, and the
# library-directory comparison (native, then LibInDirInfo from Python).
waypost_gtest(package_inventory_test SOURCES tests/package_inventory/lib_in_dir_test.cpp
    LIBS waypost_lib_in_dir)
waypost_pytest(package_inventory_py package_inventory)

# Waypost.content_scan: the ELF collector's native pass, then the ELF collection, the desktop pass's
# native icon search against grep, the package-file collectors and the script and runtime
# collectors (Python imports, Java archives, Qt, and the native Qt steps and probe memo).
waypost_gtest(content_scan_elf_test SOURCES tests/content_scan/elf/elf_scan_test.cpp
    LIBS waypost_elf_scan)
waypost_pytest(content_scan_elf_py content_scan/elf)
waypost_gtest(content_scan_desktop_test SOURCES tests/content_scan/files/desktop_pass_test.cpp
    LIBS waypost_desktop_scan)
waypost_pytest(content_scan_files_py content_scan/files)
waypost_pytest(content_scan_scripts_py content_scan/scripts)
waypost_gtest(content_scan_qt_test SOURCES tests/content_scan/scripts/qt_conf_test.cpp
    LIBS waypost_qt_conf)
waypost_gtest(content_scan_probe_memo_test SOURCES tests/content_scan/scripts/probe_memo_test.cpp
    LIBS waypost_probe_memo)

# Waypost.linkage_verdict: the native judging and symbol comparison, then the comparers and the
# launcher's phases.
waypost_gtest(linkage_verdict_test SOURCES tests/linkage_verdict/verdict_test.cpp
    LIBS waypost_linkage_verdict waypost_result_db)
waypost_gtest(linkage_verdict_symbols_test SOURCES tests/linkage_verdict/symbol_compare_test.cpp
    LIBS waypost_linkage_verdict)
waypost_pytest(linkage_verdict_py linkage_verdict)

# Waypost.content_verdict: the comparers over installed fixture packages and their collected facts.
waypost_pytest(content_verdict_py content_verdict)

# Waypost.platform_scan: the native walk and file reading, then the collectors and the launcher's
# system facts.
waypost_gtest(platform_scan_test SOURCES tests/platform_scan/system_facts_test.cpp
    LIBS waypost_platform_facts)
waypost_pytest(platform_scan_py platform_scan)

# Waypost.host_match: glibc and Qt versions across the upgrade, on a copy of dpkg's database.
waypost_pytest(host_match_py host_match)

# Waypost.report: the native page and sheet logic, then the module from Python (page, workbook,
# browser, launcher).
waypost_gtest(report_test SOURCES tests/report/report_page_test.cpp LIBS waypost_report_page)
waypost_pytest(report_py report)

# Waypost.source_scan: the native listing and file selection, then the module over installed
# fixture packages.
waypost_gtest(source_scan_test SOURCES tests/source_scan/source_scan_test.cpp
    LIBS waypost_source_scan)
waypost_pytest(source_scan_py source_scan)

# Waypost.config_repair and Waypost.permission_repair: configuration files, the Java runtime,
# system files, and the execution-control marking.
waypost_pytest(config_repair_py config_repair)
waypost_pytest(permission_repair_py permission_repair)

# Kinfold: the package and its tables; the open-file recorder (native logic, then its dialogue);
# the static dependency check (native rules and readers, then the module and waypost-depcheck over
# fixture packages and a local apt-file repository).
waypost_pytest(kinfold_needs_tables_py kinfold/needs_tables)
waypost_gtest(kinfold_runtime_needs_test SOURCES tests/kinfold/runtime_needs/open_files_test.cpp
    LIBS kinfold_open_files)
waypost_pytest(kinfold_runtime_needs_py kinfold/runtime_needs)
waypost_gtest(kinfold_declared_needs_test SOURCES tests/kinfold/declared_needs/dep_check_test.cpp
    LIBS kinfold_dep_check)
waypost_pytest(kinfold_declared_needs_py kinfold/declared_needs)

# The launcher run as a person runs it.
waypost_pytest(launcher_py launcher)

# Finish notifier: the program's removal and exported names, the notification on a private bus.
add_executable(notify-driver tests/notifier/notify_driver.cpp)
target_link_libraries(notify-driver PRIVATE zarn_toast_notify)
target_compile_options(notify-driver PRIVATE ${WAYPOST_WARNINGS})
set_target_properties(notify-driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/notifier)
waypost_pytest(notifier_py notifier)

# The development scripts: the build tree's platform record and install-deps' package lists.
waypost_pytest(scripts_py scripts)

# Suites that install the same fixture packages never run at the same time.
set_tests_properties(host_tools_py package_roster_py PROPERTIES RESOURCE_LOCK fixture_host_apps)
set_tests_properties(config_repair_py permission_repair_py PROPERTIES RESOURCE_LOCK fixture_repair)
