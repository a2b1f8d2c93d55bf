"""Fixtures of the host and package-query suites: one set of installed third-party application
packages shared by a test module."""
from fixtures.host_apps import host_apps  # noqa: F401
