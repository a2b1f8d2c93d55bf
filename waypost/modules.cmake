# One extension module per Python module; sources listed explicitly.
# Included from the top-level CMakeLists.txt. `Waypost` has no package initialiser: build/python/Waypost
# is a namespace package, which is enough for the modules' relative imports.
waypost_module(Waypost probe_base
    SOURCES waypost/probe_base/module.cpp waypost/probe_base/base.cpp
            waypost/probe_base/base_collect.cpp waypost/probe_base/base_compare.cpp)

# Content types by GIO in process, for the modules of both packages that decide by them.
add_library(waypost_content_type STATIC waypost/core/content_type.cpp)
target_link_libraries(waypost_content_type PUBLIC waypost_core PkgConfig::GIO)
target_compile_options(waypost_content_type PRIVATE ${WAYPOST_WARNINGS})

# Host and package queries: the pure logic both modules share, then the two modules.
add_library(waypost_host STATIC waypost/host_tools/host_queries.cpp)
target_link_libraries(waypost_host PUBLIC waypost_core)
target_compile_options(waypost_host PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Waypost host_tools
    SOURCES waypost/host_tools/module.cpp waypost/host_tools/host_access.cpp
            waypost/host_tools/third_party_apps.cpp
    LIBS waypost_host)
waypost_module(Waypost package_roster
    SOURCES waypost/package_roster/module.cpp waypost/package_roster/zarn_deb.cpp
    LIBS waypost_host)
# The library-directory comparison's native work and the target-release helpers the symbol comparer
# shares (linkable by tests), then the module.
add_library(waypost_lib_in_dir STATIC waypost/package_inventory/lib_in_dir.cpp)
target_link_libraries(waypost_lib_in_dir PUBLIC waypost_core)
target_compile_options(waypost_lib_in_dir PRIVATE ${WAYPOST_WARNINGS})
add_library(waypost_package_inventory STATIC waypost/package_inventory/package_facts.cpp)
target_link_libraries(waypost_package_inventory PUBLIC waypost_core)
target_compile_options(waypost_package_inventory PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Waypost package_inventory
    SOURCES waypost/package_inventory/module.cpp waypost/package_inventory/base_deb_info.cpp
            waypost/package_inventory/deb_info.cpp waypost/package_inventory/new_os_deb_depend.cpp
            waypost/package_inventory/lib_in_dir_info.cpp
    LIBS waypost_lib_in_dir waypost_package_inventory)

# Run-time services: the result database's pure SQLite layer (linkable by any module), then the modules.
add_library(waypost_result_db STATIC waypost/result_store/result_db.cpp)
target_link_libraries(waypost_result_db PUBLIC waypost_core SQLite::SQLite3)
target_compile_options(waypost_result_db PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Waypost result_store
    SOURCES waypost/result_store/module.cpp waypost/result_store/tavro_up_grade_data_base.cpp
    LIBS waypost_result_db)
add_library(waypost_run_files STATIC waypost/core/run_files.cpp)
target_link_libraries(waypost_run_files PUBLIC waypost_core)
target_compile_options(waypost_run_files PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Waypost journal SOURCES waypost/journal/module.cpp waypost/journal/log.cpp
    LIBS waypost_run_files)
waypost_module(Waypost run_settings
    SOURCES waypost/run_settings/module.cpp waypost/run_settings/zarn_conf.cpp
    LIBS waypost_run_files)
waypost_module(Waypost progress_bus
    SOURCES waypost/progress_bus/module.cpp waypost/progress_bus/external_controller.cpp
    LIBS PkgConfig::GIO)

# Content scan: the ELF collector's native pass (linkable by tests), then the module.
add_library(waypost_elf_scan STATIC waypost/content_scan/elf_pass.cpp
    waypost/content_scan/elf_prefetch.cpp)
find_package(Threads REQUIRED)
target_link_libraries(waypost_elf_scan PUBLIC waypost_core Threads::Threads)
target_compile_options(waypost_elf_scan PRIVATE ${WAYPOST_WARNINGS})
add_library(waypost_qt_conf STATIC waypost/content_scan/qt_conf.cpp)
target_link_libraries(waypost_qt_conf PUBLIC waypost_core)
target_compile_options(waypost_qt_conf PRIVATE ${WAYPOST_WARNINGS})
add_library(waypost_file_facts STATIC waypost/content_scan/file_facts.cpp)
target_link_libraries(waypost_file_facts PUBLIC waypost_core)
target_compile_options(waypost_file_facts PRIVATE ${WAYPOST_WARNINGS})
add_library(waypost_desktop_scan STATIC waypost/content_scan/desktop_pass.cpp)
target_link_libraries(waypost_desktop_scan PUBLIC waypost_host)
target_compile_options(waypost_desktop_scan PRIVATE ${WAYPOST_WARNINGS})
add_library(waypost_probe_memo STATIC waypost/content_scan/probe_memo.cpp)
target_link_libraries(waypost_probe_memo PUBLIC waypost_core Threads::Threads)
target_compile_options(waypost_probe_memo PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Waypost content_scan
    SOURCES waypost/content_scan/module.cpp waypost/content_scan/service_info.cpp
            waypost/content_scan/shell_info.cpp waypost/content_scan/desktop_info.cpp
            waypost/content_scan/high_permission_info.cpp
            waypost/content_scan/permission_info.cpp waypost/content_scan/conf_info.cpp
            waypost/content_scan/elf_info.cpp waypost/content_scan/dbus_list_info.cpp
            waypost/content_scan/systemd_strong_depend_info.cpp
            waypost/content_scan/task_pool.cpp waypost/content_scan/python_import_info.cpp
            waypost/content_scan/java_jar_info.cpp waypost/content_scan/qt_info.cpp
    LIBS waypost_elf_scan waypost_file_facts waypost_desktop_scan waypost_host waypost_qt_conf
         waypost_content_type waypost_probe_memo)

# Library linkage comparison: the comparers' native judging (linkable by tests), then the module.
add_library(waypost_linkage_verdict STATIC waypost/linkage_verdict/verdict.cpp
    waypost/linkage_verdict/script_scan.cpp
    waypost/linkage_verdict/symbol_text.cpp waypost/linkage_verdict/sym_compare.cpp)
target_link_libraries(waypost_linkage_verdict PUBLIC waypost_core waypost_host)
target_compile_options(waypost_linkage_verdict PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Waypost linkage_verdict SOURCES waypost/linkage_verdict/module.cpp
    waypost/linkage_verdict/glue.cpp waypost/linkage_verdict/self_include_compare.cpp
    waypost/linkage_verdict/diff_preupgrade_compare.cpp waypost/linkage_verdict/diff_ldd_compare.cpp
    waypost/linkage_verdict/sys_lib_in_deb.cpp waypost/linkage_verdict/dt_sys_lib_in_deb.cpp
    waypost/linkage_verdict/dlopen_compare.cpp
    waypost/linkage_verdict/symbol_str.cpp waypost/linkage_verdict/diff_sym_compare.cpp
    waypost/linkage_verdict/sym_db_compare.cpp waypost/linkage_verdict/sym_target_compare.cpp
    waypost/linkage_verdict/qt_in_deb_compare.cpp
    LIBS waypost_linkage_verdict waypost_package_inventory waypost_qt_conf waypost_host)

# System facts: the native reading of the system's own files, then the collectors and the comparer.
add_library(waypost_platform_facts STATIC waypost/platform_scan/system_facts.cpp)
target_link_libraries(waypost_platform_facts PUBLIC waypost_host)
target_compile_options(waypost_platform_facts PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Waypost platform_scan
    SOURCES waypost/platform_scan/module.cpp waypost/platform_scan/sys_info.cpp
            waypost/platform_scan/dbus_info.cpp
    LIBS waypost_platform_facts)
waypost_module(Waypost host_match
    SOURCES waypost/host_match/module.cpp waypost/host_match/base_lib_compare.cpp)

# Report writer: the page, rows and spreadsheet logic (linkable by tests), then the module.
add_library(waypost_report_page STATIC waypost/report/report_page.cpp)
# zlib: the report's workbook is held to the sizes its archive states, and what its parts hold
# counted, before openpyxl inflates it.
target_link_libraries(waypost_report_page PUBLIC waypost_core waypost_run_files PRIVATE ZLIB::ZLIB)
target_compile_options(waypost_report_page PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Waypost report SOURCES waypost/report/module.cpp waypost/report/base_info.cpp
    LIBS waypost_report_page)

# Extra-library symbol collection: the native listing and file selection (linkable by tests), then
# the module.
add_library(waypost_source_scan STATIC waypost/source_scan/extra_libs.cpp
    waypost/source_scan/dynamic_symbols.cpp)
# libiberty (nm's demangler) is a static archive: its names stay inside the module.
find_library(IBERTY_LIBRARY NAMES libiberty.a iberty REQUIRED)
find_library(MAGIC_LIBRARY NAMES magic REQUIRED)
target_link_libraries(waypost_source_scan PUBLIC waypost_core ${IBERTY_LIBRARY} ${MAGIC_LIBRARY})
target_link_options(waypost_source_scan INTERFACE "LINKER:--exclude-libs,libiberty.a")
target_compile_options(waypost_source_scan PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Waypost source_scan
    SOURCES waypost/source_scan/module.cpp waypost/source_scan/source_package_info.cpp
    LIBS waypost_source_scan)

# Repairs: the checked file writes, package file lists and Java commands (linkable by tests), then
# the two modules.
add_library(waypost_repair STATIC waypost/config_repair/safe_file.cpp
    waypost/config_repair/package_files.cpp waypost/config_repair/java_select.cpp)
target_link_libraries(waypost_repair PUBLIC waypost_core waypost_host)
target_compile_options(waypost_repair PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Waypost config_repair
    SOURCES waypost/config_repair/module.cpp waypost/config_repair/third_conf.cpp
            waypost/config_repair/fix_jar.cpp waypost/config_repair/fix_sys_conf.cpp
    LIBS waypost_repair waypost_file_facts waypost_run_files)
waypost_module(Waypost permission_repair
    SOURCES waypost/permission_repair/module.cpp waypost/permission_repair/security.cpp
    LIBS waypost_repair)

# Package file comparison: the comparers' native file work (linkable by tests), then the module.
add_library(waypost_content_verdict STATIC waypost/content_verdict/content_facts.cpp)
target_link_libraries(waypost_content_verdict PUBLIC waypost_core waypost_file_facts)
target_compile_options(waypost_content_verdict PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Waypost content_verdict
    SOURCES waypost/content_verdict/module.cpp waypost/content_verdict/glue.cpp
            waypost/content_verdict/conf_file_compare.cpp
            waypost/content_verdict/service_file_compare.cpp
            waypost/content_verdict/permission_compare.cpp
            waypost/content_verdict/desktop_compare.cpp
            waypost/content_verdict/missing_elf_tar_compare.cpp
            waypost/content_verdict/dbus_under_control.cpp
            waypost/content_verdict/python_import_compare.cpp
    LIBS waypost_content_verdict)
