"""Shared set-up of the base-library comparison tests: a private HOME (the result directory is fixed
from it when the modules load) and a copy of dpkg's database the test may change."""
from fixtures.dpkg_admin import dpkg_admin  # noqa: F401
from fixtures.home import use_private_home

_HOME = use_private_home("waypost-host-match-home-")
