"""Shared set-up of the check-base tests: a private HOME (the result directory is fixed from it when
the modules load)."""
from fixtures.home import use_private_home

_HOME = use_private_home("waypost-probe-base-home-")
