"""python -m vorl_daveda: the command line (see vorl_daveda.cli)."""

import sys

from vorl_daveda.cli import main

sys.exit(main())
