"""A SoftHSM2 token of the tests' own: its configuration and token folder in a temporary folder,
reached through SOFTHSM2_CONF, so that no other token on the machine is ever touched."""

import os
import shutil
import subprocess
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
