// The Kinfold package's initialiser, built as the extension module Kinfold/__init__: it only makes
// the folder a package (the import system gives it __path__), so that Kinfold.needs_tables and
// Kinfold.runtime_needs import as its modules. It defines and imports nothing of its own.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(Kinfold, m) { (void)m; }
