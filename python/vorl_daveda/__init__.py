"""Tamper-evident cryptographic framework for AI accountability.

Everything is implemented by the native module ``_vorl_core``; this package re-exports its public
names, so ``import vorl_daveda as hg`` gives ``hg.Action``, ``hg.CryptoError`` and the rest.
"""

import _vorl_core
from _vorl_core import *  # noqa: F401,F403  (the names of _vorl_core.__all__)

__all__ = list(_vorl_core.__all__)
__version__ = _vorl_core.__version__
__author__ = _vorl_core.__author__
