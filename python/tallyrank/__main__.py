"""``python -m tallyrank``: the command line (``tallyrank --help``)."""

import sys

from ._cli import main

sys.exit(main())
