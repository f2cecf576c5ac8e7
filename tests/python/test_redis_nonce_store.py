"""RedisNonceStore against real redis-servers: one replay memory for auditors in many processes,
expiry by Redis, and what happens when the server goes away, comes back or refuses the login."""

import multiprocessing
import re
import threading

import pytest

import vorl_daveda as hg
from support.redis import free_loopback_port

STORAGE_ERROR = "Nonce store error: Storage backend error: "


def replay(proof):
    return f"Replay attack detected: nonce already used ({proof.nonce_hex()})"


def outcome(auditor, proof):
    try:
        auditor.verify_proof(proof)
        return "accepted"
    except hg.AuditorError as error:
        return str(error)


@pytest.fixture
def proofs(genome):
    return [genome.verify_action(hg.Action.delete_file(f"/tmp/{i}")) for i in range(24)]


def _audit_in_child(store, public_key, proofs, start, results, index):
    auditor = hg.ProofAuditor.trusting(public_key, nonce_store=store)
    start.wait()
    results.put((index, [outcome(auditor, proof) for proof in proofs]))


def test_eight_processes_sharing_one_store_accept_each_proof_exactly_once(shared_redis, prefix, genome, proofs):
    store = hg.RedisNonceStore(shared_redis.url, prefix=prefix)
    assert store.count() == 0  # connected here: each forked process must open a connection of its own
    context = multiprocessing.get_context("fork")
    start, results = context.Barrier(8), context.Queue()
    workers = [context.Process(target=_audit_in_child,
                               args=(store, genome.public_key(), proofs, start, results, i)) for i in range(8)]
    for worker in workers:
        worker.start()
    outcomes = dict(results.get(timeout=120) for _ in workers)
    for worker in workers:
        worker.join(timeout=60)
        assert worker.exitcode == 0
    for n, proof in enumerate(proofs):
        seen = [outcomes[i][n] for i in range(8)]
        assert seen.count("accepted") == 1 and seen.count(replay(proof)) == 7, seen
    assert store.count() == len(proofs)
    assert store.contains(proofs[0].nonce_bytes()) is True


@pytest.mark.parametrize("kind", ["memory", "redis"])
def test_threads_with_their_own_auditors_sharing_one_store(kind, shared_redis, prefix, genome, proofs):
    store = hg.MemoryNonceStore() if kind == "memory" else hg.RedisNonceStore(shared_redis.url, prefix)
    auditors = [hg.ProofAuditor.trusting(genome.public_key(), store) for _ in range(6)]
    assert repr(auditors[0]) == f"ProofAuditor(backend='{kind}')"
    start = threading.Barrier(len(auditors))
    outcomes = {}

    def audit(i):
        start.wait()
        outcomes[i] = [outcome(auditors[i], proof) for proof in proofs]

    threads = [threading.Thread(target=audit, args=(i,)) for i in range(len(auditors))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for n, proof in enumerate(proofs):
        seen = [outcomes[i][n] for i in range(len(auditors))]
        assert seen.count("accepted") == 1 and seen.count(replay(proof)) == len(auditors) - 1, seen
        assert store.contains(proof.nonce_bytes()) is True
    # An auditor made without a store still has a memory of its own.
    assert outcome(hg.ProofAuditor.trusting(genome.public_key()), proofs[0]) == "accepted"


def test_each_nonce_is_one_key_that_redis_expires_after_the_ttl(shared_redis, prefix, genome):
    store = hg.RedisNonceStore(shared_redis.url, prefix)
    proof = genome.verify_action(hg.Action.read_file("/etc/hosts"))
    hg.ProofAuditor.trusting(genome.public_key(), store).verify_proof(proof)
    key = prefix + proof.nonce_hex()
    assert shared_redis.command("KEYS", prefix + "*") == [key.encode()]
    assert shared_redis.command("GET", key) == b"1"
    # Kept for the proof's 60 s and the whole second it may still pass in: Redis drops it afterwards.
    assert 60_000 < shared_redis.command("PTTL", key) <= 61_000
    assert store.cleanup_expired() == 0
    assert store.count() == 1


def test_stores_with_different_prefixes_do_not_see_each_other(shared_redis, prefix, genome):
    # A prefix with glob characters must match only itself when the store scans for its keys.
    first = hg.RedisNonceStore(shared_redis.url, prefix + "a*")
    second = hg.RedisNonceStore(shared_redis.url, prefix + "ab")
    shared_redis.command("SET", prefix + "unrelated", "keep")
    proof = genome.verify_action(hg.Action.network("example.org"))
    by_first = hg.ProofAuditor.trusting(genome.public_key(), first)
    by_second = hg.ProofAuditor.trusting(genome.public_key(), second)

    by_first.verify_proof(proof)
    assert second.contains(proof.nonce_bytes()) is False
    assert second.count() == 0
    by_second.verify_proof(proof)  # a separate replay memory
    assert (first.count(), second.count()) == (1, 1)

    first.clear()
    assert (first.count(), second.count()) == (0, 1)
    assert outcome(by_second, proof) == replay(proof)
    assert shared_redis.command("GET", prefix + "unrelated") == b"keep"


def test_server_stopped_mid_run_refuses_and_is_used_again_after_a_restart(own_redis, genome, proofs):
    # Written to disk on every command, so that what was recorded survives the restart.
    server = own_redis("--appendonly", "yes", "--appendfsync", "always")
    store = hg.RedisNonceStore(server.url, timeout=0.5)
    auditor = hg.ProofAuditor.trusting(genome.public_key(), store)
    before, during = proofs[:4], proofs[4:8]
    assert [outcome(auditor, p) for p in before] == ["accepted"] * 4

    server.stop()
    unreachable = f"{STORAGE_ERROR}cannot connect to Redis at {server.url}: "
    for proof in during:
        message = outcome(auditor, proof)
        assert message.startswith(unreachable), message
    for query in (store.count, store.clear, lambda: store.contains(bytes(32))):
        with pytest.raises(hg.AuditorError, match="^" + unreachable):
            query()

    server.start()
    assert store.count() == 4  # nothing was recorded while the server was away
    assert [outcome(auditor, p) for p in before] == [replay(p) for p in before]
    assert [outcome(auditor, p) for p in during] == ["accepted"] * 4
    assert [outcome(auditor, p) for p in during] == [replay(p) for p in during]


def test_a_restarted_server_is_used_once_it_has_loaded_its_keys(own_redis, prefix):
    # Loading is slowed down and serves clients meanwhile, answering -LOADING: the server support
    # must wait for PONG before the test goes on.
    server = own_redis("--key-load-delay", "200", "--loading-process-events-interval-bytes", "1024")
    keys = [prefix + f"{i:064x}" for i in range(3000)]
    server.command("MSET", *[part for key in keys for part in (key, "1" * 100)])
    server.command("SAVE")
    server.stop()
    server.start()
    assert hg.RedisNonceStore(server.url, prefix).count() == len(keys)


def test_a_connection_the_server_dropped_is_replaced_before_the_next_command(own_redis, genome, proofs):
    server = own_redis()
    store = hg.RedisNonceStore(server.url)
    auditor = hg.ProofAuditor.trusting(genome.public_key(), store)
    assert outcome(auditor, proofs[0]) == "accepted"
    assert server.command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes") == 1
    assert outcome(auditor, proofs[1]) == "accepted"
    assert store.count() == 2


def test_a_server_that_does_not_answer_times_out_and_records_nothing_unseen(own_redis, genome, proofs):
    server = own_redis()
    store = hg.RedisNonceStore(server.url, timeout=0.2)
    auditor = hg.ProofAuditor.trusting(genome.public_key(), store)
    assert outcome(auditor, proofs[0]) == "accepted"
    server.pause()
    try:
        message = outcome(auditor, proofs[1])
    finally:
        server.resume()
    assert message == f"{STORAGE_ERROR}lost the connection to Redis at {server.url} during SET: no answer within 200 ms"
    assert outcome(auditor, proofs[2]) == "accepted"
    assert outcome(auditor, proofs[0]) == replay(proofs[0])


def test_waiting_for_a_server_that_does_not_answer_lets_other_threads_run(own_redis, genome, proofs):
    server = own_redis()
    store = hg.RedisNonceStore(server.url, timeout=1.0)
    auditor = hg.ProofAuditor.trusting(genome.public_key(), store)
    assert outcome(auditor, proofs[0]) == "accepted"
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.002)

    ticker = threading.Thread(target=tick)
    server.pause()
    try:
        ticker.start()
        counted = {}
        for call in (lambda: outcome(auditor, proofs[1]), store.count):
            before = len(ticks)
            try:
                call()
            except hg.AuditorError:
                pass
            counted[call] = len(ticks) - before
    finally:
        stop.set()
        ticker.join()
        server.resume()
    # Each call waited out its second without the interpreter lock, so the other thread ran on.
    assert all(n >= 20 for n in counted.values()), counted


def test_login_database_and_address_errors_are_clear(own_redis, genome, proofs):
    server = own_redis("--requirepass", "s3cret", tcp=True)
    where = server.url

    def audit(url, proof=proofs[0]):
        return outcome(hg.ProofAuditor.trusting(genome.public_key(), hg.RedisNonceStore(url)), proof)

    assert audit(where + "?password=wrong") == (
        f"{STORAGE_ERROR}Redis at {where} refused the login: "
        "WRONGPASS invalid username-password pair or user is disabled.")
    assert audit(where) == f"{STORAGE_ERROR}Redis at {where} refused SET: NOAUTH Authentication required."
    assert audit(where + "?password=s3cret&db=99999") == (
        f"{STORAGE_ERROR}Redis at {where} refused database 99999: ERR DB index is out of range")
    closed = free_loopback_port()
    assert audit(f"redis://:s3cret@127.0.0.1:{closed}/0") == (
        f"{STORAGE_ERROR}cannot connect to Redis at 127.0.0.1:{closed}: Connection refused")
    assert audit(f"unix:{server.folder}/absent.sock") == (
        f"{STORAGE_ERROR}cannot connect to Redis at unix:{server.folder}/absent.sock: No such file or directory")

    # The right password, over TCP, in database 3: recorded there and only there.
    in_three = hg.RedisNonceStore(f"redis://:s3cret@127.0.0.1:{server.port}/3")
    assert audit(f"redis://default:s3cret@127.0.0.1:{server.port}/3") == "accepted"
    assert in_three.contains(proofs[0].nonce_bytes()) is True
    assert hg.RedisNonceStore(where + "?password=s3cret").contains(proofs[0].nonce_bytes()) is False
    assert "s3cret" not in repr(in_three)


def evicting(server, policy):
    return (f"{STORAGE_ERROR}Redis at {server.url} evicts keys under memory pressure (maxmemory-policy {policy}), "
            "which would forget nonces and let replayed proofs pass; set maxmemory-policy to noeviction")


def test_a_server_that_may_evict_keys_is_refused_until_its_policy_is_noeviction(own_redis, genome, proofs):
    server = own_redis("--maxmemory-policy", "allkeys-lru")
    store = hg.RedisNonceStore(server.url)
    auditor = hg.ProofAuditor.trusting(genome.public_key(), store)
    # The nonce keys carry an expiry, so the volatile policies would evict them as well.
    for policy in ("allkeys-lru", "allkeys-lfu", "allkeys-random", "volatile-lru", "volatile-lfu",
                   "volatile-random", "volatile-ttl"):
        server.command("CONFIG", "SET", "maxmemory-policy", policy)
        assert outcome(auditor, proofs[0]) == evicting(server, policy)
        for query in (store.count, store.clear, store.cleanup_expired, lambda: store.contains(bytes(32))):
            with pytest.raises(hg.AuditorError) as info:
                query()
            assert str(info.value) == evicting(server, policy)
    assert server.command("DBSIZE") == 0  # nothing was recorded

    server.command("CONFIG", "SET", "maxmemory-policy", "noeviction")
    assert outcome(auditor, proofs[0]) == "accepted"
    assert outcome(auditor, proofs[0]) == replay(proofs[0])

    # Checked once per connection: a new connection learns the policy again.
    server.command("CONFIG", "SET", "maxmemory-policy", "volatile-lru")
    assert server.command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes") == 1
    assert outcome(auditor, proofs[1]) == evicting(server, "volatile-lru")


def test_without_config_the_policy_is_read_from_info_and_unknown_is_refused(own_redis, genome, proofs):
    # CONFIG under another name, as operators hide it: the store cannot call it, the test can.
    server = own_redis("--rename-command", "CONFIG", "hidden-config", "--maxmemory-policy", "allkeys-lfu")
    audit = lambda store, proof: outcome(hg.ProofAuditor.trusting(genome.public_key(), store), proof)
    store = hg.RedisNonceStore(server.url)
    assert audit(store, proofs[0]) == evicting(server, "allkeys-lfu")
    server.command("hidden-config", "SET", "maxmemory-policy", "noeviction")
    assert audit(store, proofs[0]) == "accepted"

    # A user that may run neither CONFIG nor INFO cannot show the policy: refused, saying why.
    server.command("ACL", "SETUSER", "auditor", "on", ">pw", "~*", "+@all", "-config", "-info")
    limited = hg.RedisNonceStore(server.url + "?username=auditor&password=pw")
    message = audit(limited, proofs[1])
    assert re.fullmatch(
        re.escape(f"{STORAGE_ERROR}cannot learn the maxmemory-policy of Redis at {server.url} (CONFIG GET: ") +
        r"ERR unknown command 'CONFIG'.*; INFO memory: NOPERM [^;]*'info'[^;]*" +
        re.escape("), and a policy that evicts keys would forget nonces and let replayed proofs pass; "
                  "set maxmemory-policy to noeviction and allow this client CONFIG GET or INFO"), message), message
    # Either command is enough.
    server.command("ACL", "SETUSER", "auditor", "+info")
    assert audit(limited, proofs[1]) == "accepted"


@pytest.mark.parametrize("arguments, message", [
    (("http://localhost",), "Invalid Redis URL: the URL must start with redis:// or unix:"),
    (("redis://:pw@host:99999/0",), "Invalid Redis URL: the port must be a number from 1 to 65535"),
    (("redis://host/x",), "Invalid Redis URL: the database must be a number"),
    (("unix:/tmp/r.sock?secret=1",), "Invalid Redis URL: unknown URL parameter 'secret' (known: db, password, username)"),
    (("redis://localhost", ""), "The key prefix must not be empty"),
    *[(("redis://localhost", "p:", t), "Timeout must be a number of seconds greater than 0 and at most 86400")
      for t in (0, -1, float("nan"), float("inf"), 86401)],
])
def test_construction_refuses_bad_settings(arguments, message):
    with pytest.raises(ValueError) as info:
        hg.RedisNonceStore(*arguments)
    assert str(info.value) == message


def test_store_surface_without_a_server():
    # Construction does not connect, so a store can be made before its server is up.
    store = hg.RedisNonceStore()
    assert repr(store) == "RedisNonceStore(prefix='vorl:nonce:')"
    assert repr(hg.RedisNonceStore("unix:/run/redis.sock?password=hidden", prefix="it's:")) == \
        "RedisNonceStore(prefix=\"it's:\")"
    assert hg.RedisNonceStore.__text_signature__ == \
        "(url='redis://127.0.0.1:6379/0', prefix='vorl:nonce:', timeout=1.0)"
    assert hg.RedisNonceStore.__doc__.startswith("Nonce store on a Redis server")
    for name in ("contains", "count", "clear", "cleanup_expired"):
        assert getattr(hg.RedisNonceStore, name).__doc__
    assert hg.RedisNonceStore.contains.__text_signature__ == "($self, nonce)"
    assert hg.RedisNonceStore.count.__text_signature__ == "($self)"
    for bad in (bytes(31), bytes(33), b""):
        with pytest.raises(ValueError, match="^Nonce must be exactly 32 bytes$"):
            store.contains(bad)
    with pytest.raises(TypeError) as info:
        hg.RedisNonceStore(url=5)
    assert str(info.value) == "argument 'url': 'int' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError) as info:
        hg.RedisNonceStore("redis://h", "p:", 1.0, 4)
    assert str(info.value) == "RedisNonceStore.__new__() takes from 0 to 3 positional arguments but 4 were given"
    with pytest.raises(TypeError) as info:
        store.count(1)
    assert str(info.value) == "RedisNonceStore.count() takes 0 positional arguments but 1 was given"


def test_trusting_takes_a_store_or_none(genome):
    key = genome.public_key()
    assert repr(hg.ProofAuditor.trusting(key, None)) == "ProofAuditor(backend='memory')"
    assert repr(hg.ProofAuditor.trusting(key, nonce_store=hg.RedisNonceStore())) == "ProofAuditor(backend='redis')"
    for bad, name in ((5, "int"), (hg.ProofAuditor(), "ProofAuditor"), ("unix:/x", "str")):
        with pytest.raises(TypeError) as info:
            hg.ProofAuditor.trusting(key, bad)
        assert str(info.value) == \
            f"argument 'nonce_store': '{name}' object cannot be converted to 'MemoryNonceStore' or 'RedisNonceStore'"
    with pytest.raises(TypeError) as info:
        hg.ProofAuditor.trusting(key, None, None)
    assert str(info.value) == "ProofAuditor.trusting() takes from 1 to 2 positional arguments but 3 were given"
