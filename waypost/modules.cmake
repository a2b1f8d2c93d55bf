# One extension module per Python module; sources listed explicitly.
# Included from the top-level CMakeLists.txt. `Waypost` has no package initialiser: build/python/Waypost
# is a namespace package, which is enough for the modules' relative imports.
