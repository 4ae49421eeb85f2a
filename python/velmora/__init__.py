"""Page indexes, catalogs, retrieval and token counts for skill Markdown files.

Everything lives in the native module; this package re-exports it, so
``import velmora`` and ``from velmora import _native`` give the same functions.
"""

from velmora import _native
from velmora._native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
__version__ = _native.get_version()
