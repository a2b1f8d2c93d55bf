"""The marking tests' set-up (fixtures/repair_package.py): a private HOME, the installed fixture
package and the stand-in execution-control tool."""
from fixtures.repair_package import host_alternatives_untouched, package, stand_ins  # noqa: F401
