"""What the benchmarks compare against: libsodium itself, called through ctypes."""

import ctypes
import ctypes.util


def libsodium():
    """The system's libsodium, initialised."""
    lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    if lib.sodium_init() < 0:
        raise SystemExit("libsodium failed to initialise")
    return lib
