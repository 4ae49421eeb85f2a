"""``python -m velmora``: the velmora command line."""

import sys

from velmora.cli import main

if __name__ == "__main__":
    sys.exit(main())
