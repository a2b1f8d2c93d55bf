"""The progress tests talk to the stand-in progress service on a private session bus."""
from fixtures.progress import bus_env, progress_service, session_bus  # noqa: F401
