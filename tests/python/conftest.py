import os
import shutil
import uuid

import pytest

import vorl_daveda as hg
from support.redis import RedisServer, redis_commands

RULES = ["Do no harm", "Respect privacy"]


@pytest.fixture
def genome():
    """A sealed genome with the two usual rules."""
    g = hg.SealedDaveda(RULES)
    g.seal()
    return g


@pytest.fixture(scope="session")
def shared_redis():
    """The test run's redis-server: the one the test command started (VORL_TEST_REDIS_SOCKET), or
    one of the session's own; the tests are skipped where redis-server is not installed."""
    socket_path = os.environ.get("VORL_TEST_REDIS_SOCKET")
    if socket_path:
        server = RedisServer(socket_path=socket_path)
        redis_commands(socket_path, ("PING",))
        yield server
        return
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    server = RedisServer()
    server.start()
    yield server
    server.remove()


@pytest.fixture
def own_redis():
    """Starts redis-servers for one test, which may stop and restart them: own_redis(*options)."""
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    servers = []

    def start(*options, tcp=False):
        server = RedisServer(*options, tcp=tcp)
        servers.append(server)
        server.start()
        return server

    yield start
    for server in servers:
        server.remove()


@pytest.fixture
def prefix():
    """A key prefix no other test, or test process, uses."""
    return f"test:{os.getpid()}:{uuid.uuid4().hex[:12]}:"


@pytest.fixture(scope="session")
def softhsm():
    """The test run's SoftHSM2 token (support/softhsm.py); skipped where SoftHSM2 is not installed."""
    from support.softhsm import SoftHsm, installed

    if not installed():
        pytest.skip("softhsm2 is not installed")
    token = SoftHsm()
    yield token
    token.remove()


@pytest.fixture
def token_key(softhsm):
    """A new key pair in the test token under a label of its own: (store, label)."""
    label = "key-" + uuid.uuid4().hex[:12]
    return hg.Pkcs11KeyStore.create(softhsm.module, softhsm.token, label, softhsm.pin), label
