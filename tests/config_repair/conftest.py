"""The repair tests' set-up (fixtures/repair_package.py): a private HOME, the installed fixture
package and its recorded configuration files, the stand-in tools, and the host's alternatives
watched."""
from fixtures.repair_package import (files, host_alternatives_untouched, package,  # noqa: F401
                                     recorded, stand_ins)
