"""Page indexes, catalogs, retrieval and token counts for skill Markdown files.

Everything lives in the native module; this package re-exports it, so
``import velmora`` and ``from velmora import _native`` give the same functions.
"""

import os as _os

# Test-only modules (the tokenizer probe) are built into the build tree and
# never installed; the test suite names their folder in VELMORA_TEST_MODULES.
if _os.environ.get("VELMORA_TEST_MODULES"):
    __path__.append(_os.environ["VELMORA_TEST_MODULES"])
del _os

from velmora import _native
from velmora._native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
__version__ = _native.get_version()
