"""python -m pyrundle: the command line."""

import sys

from pyrundle.cli import main

sys.exit(main())
