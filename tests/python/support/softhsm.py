"""A SoftHSM2 token of the tests' own: its configuration and token folder in a temporary folder,
reached through SOFTHSM2_CONF, so that no other token on the machine is ever touched."""

import os
import shutil
import subprocess
import sys
import tempfile

DEFAULT_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN_LABEL = "vorl-test"
PIN = "4711-test-pin"
SO_PIN = "8642-test-so-pin"


def module_path():
    return os.environ.get("VORL_TEST_PKCS11_MODULE", DEFAULT_MODULE)


def installed():
    return os.path.exists(module_path()) and shutil.which("softhsm2-util") is not None


class SoftHsm:
    """The test token: the one the test command made (SOFTHSM2_CONF and VORL_TEST_PKCS11_MODULE
    set), or one made here in a temporary folder and removed by remove()."""

    def __init__(self):
        self.module = module_path()
        self.token = TOKEN_LABEL
        self.pin = PIN
        self.folder = None
        if os.environ.get("VORL_TEST_PKCS11_MODULE") and os.environ.get("SOFTHSM2_CONF"):
            return
        self.folder = tempfile.mkdtemp(prefix="vorl-softhsm-")
        tokens = os.path.join(self.folder, "tokens")
        os.mkdir(tokens)
        conf = os.path.join(self.folder, "softhsm2.conf")
        with open(conf, "w") as out:
            out.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
        # Set before the module is first loaded, and inherited by every process the tests start.
        os.environ["SOFTHSM2_CONF"] = conf
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", self.token, "--pin", self.pin,
                        "--so-pin", SO_PIN], check=True, capture_output=True, timeout=60)

    def tool(self, *args):
        """Runs OpenSC's pkcs11-tool on the test token, logged in."""
        return subprocess.run(["pkcs11-tool", "--module", self.module, "--token-label", self.token, "--login",
                               "--pin", self.pin, *args], capture_output=True, text=True, timeout=60)

    def remove(self):
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)


# An independent PKCS#11 client (ctypes, run in a process of its own): it logs into the token, finds
# the private key labelled argv[4] and asks for its secret value (CKA_VALUE). It prints the token's
# return value as hex, and the length it reported.
READ_SECRET = r"""
import ctypes, sys
module, token, pin, label = sys.argv[1:]
ULONG = ctypes.c_ulong
class Attribute(ctypes.Structure):
    _fields_ = [("type", ULONG), ("value", ctypes.c_void_p), ("length", ULONG)]
library = ctypes.CDLL(module)
table = ctypes.POINTER(ctypes.c_void_p)()
assert library.C_GetFunctionList(ctypes.byref(table)) == 0
def function(index, *arguments):  # the function list: a 2-byte version, padded, then pointers
    pointer = ctypes.cast(table, ctypes.POINTER(ctypes.c_void_p))[1 + index]
    return ctypes.CFUNCTYPE(ULONG, *arguments)(pointer)
P = ctypes.c_void_p
assert function(0, P)(None) == 0                                               # C_Initialize
count = ULONG(16)
slots = (ULONG * 16)()
assert function(4, ctypes.c_ubyte, P, P)(1, slots, ctypes.byref(count)) == 0   # C_GetSlotList
info = ctypes.create_string_buffer(1024)
slot = next(s for s in slots[:count.value]
            if function(6, ULONG, P)(s, info) == 0 and info.raw[:32].decode().rstrip() == token)
session = ULONG()
assert function(12, ULONG, ULONG, P, P, P)(slot, 4, None, None, ctypes.byref(session)) == 0  # C_OpenSession
assert function(18, ULONG, ULONG, P, ULONG)(session, 1, pin.encode(), len(pin)) == 0       # C_Login
key_class, name = ULONG(3), label.encode()
search = (Attribute * 2)(Attribute(0, ctypes.cast(ctypes.byref(key_class), P), 8),
                         Attribute(3, ctypes.cast(ctypes.c_char_p(name), P), len(name)))
assert function(26, ULONG, P, ULONG)(session, search, 2) == 0                  # C_FindObjectsInit
key, found = ULONG(), ULONG()
assert function(27, ULONG, P, ULONG, P)(session, ctypes.byref(key), 1, ctypes.byref(found)) == 0
assert found.value == 1 and function(28, ULONG)(session) == 0                  # C_FindObjects(Final)
secret = ctypes.create_string_buffer(256)
value = Attribute(0x11, ctypes.cast(secret, P), 256)                            # CKA_VALUE
rv = function(24, ULONG, ULONG, P, ULONG)(session, key, ctypes.byref(value), 1)  # C_GetAttributeValue
print(hex(rv), value.length == ULONG(-1).value)
"""


def read_secret(softhsm, label):
    """What the token answers an independent client that asks for the secret key labelled label."""
    result = subprocess.run([sys.executable, "-c", READ_SECRET, softhsm.module, softhsm.token, softhsm.pin, label],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()
