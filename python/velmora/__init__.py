"""Page indexes, catalogs, retrieval and token counts for skill Markdown files."""

from velmora import _native
from velmora._native import *  # noqa: F401,F403

__all__ = list(getattr(_native, "__all__", ()))
__version__ = _native.get_version() if hasattr(_native, "get_version") else "1.0.7"
