"""Shared set-up of the script and runtime collector tests: a private HOME and /usr/bin first on
PATH (the probes must see Debian's interpreter)."""
import os

from fixtures.home import use_private_home

_HOME = use_private_home("waypost-scripts-home-")
os.environ["PATH"] = "/usr/bin:/bin:" + os.environ.get("PATH", "")
