# Test suites by subsystem (one block each). Included from tests/tests.cmake.
