# The Kinfold package: its initialiser (Kinfold/__init__), the data tables and the open-file
# recorder, whose pure logic sits in a library the GoogleTest suite links. Included from the
# top-level CMakeLists.txt.
waypost_module(Kinfold __init__ SOURCES kinfold/__init__.cpp)
waypost_module(Kinfold needs_tables SOURCES kinfold/needs_tables.cpp)

add_library(kinfold_open_files STATIC kinfold/runtime_needs/open_files.cpp)
target_link_libraries(kinfold_open_files PUBLIC waypost_core waypost_run_files)
target_compile_options(kinfold_open_files PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Kinfold runtime_needs
               SOURCES kinfold/runtime_needs/module.cpp
                       kinfold/runtime_needs/open_file_dialogue.cpp
               LIBS kinfold_open_files)

# The static dependency check: its native logic in a library the GoogleTest suite links.
add_library(kinfold_dep_check STATIC kinfold/declared_needs/dep_check.cpp)
target_link_libraries(kinfold_dep_check PUBLIC waypost_core waypost_content_type)
target_compile_options(kinfold_dep_check PRIVATE ${WAYPOST_WARNINGS})
waypost_module(Kinfold declared_needs
               SOURCES kinfold/declared_needs/module.cpp
                       kinfold/declared_needs/path_standard_checker.cpp
                       kinfold/declared_needs/check_functions.cpp
                       kinfold/declared_needs/check_entry.cpp
               LIBS kinfold_dep_check waypost_run_files)
