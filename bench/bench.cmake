# Every benchmark once on a tiny input (`--smoke`: one or two packages, a few seconds): each checks
# that its two ways give the same rows and fails when they do not; times are printed, not judged.
# Included from the top-level CMakeLists.txt after enable_testing().
foreach(name elf_scan sym_compare dbus_scan ldd_search check_many extra_lib_scan python_imports
             lib_dir_compare)
    add_test(NAME bench_${name}_smoke
        COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/bench/${name} --smoke
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(bench_${name}_smoke PROPERTIES
        ENVIRONMENT "PYTHONPATH=${WAYPOST_PYTHON_DIR};PYTHONDONTWRITEBYTECODE=1"
        LABELS bench TIMEOUT 600)
endforeach()
# It installs fixture packages: the sweep after it purges them should it be killed.
if(TEST fixture_packages_sweep)
    set_tests_properties(bench_check_many_smoke PROPERTIES FIXTURES_REQUIRED fixture_packages)
endif()
