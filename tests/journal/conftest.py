"""The journal's tests run each case in a fresh interpreter with its own HOME."""
from fixtures.fresh_python import run_python  # noqa: F401
