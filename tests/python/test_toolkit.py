"""The binding toolkit as a careful user meets it: threads converting arguments at first use, a
failing import during initialisation, allocation failures inside every kind of entry point,
callables without parameters, and arguments that are almost byte strings."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import vorl_daveda as hg

ROOT = pathlib.Path(__file__).resolve().parents[2]
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_python(source, env_extra=None, timeout=120):
    env = dict(os.environ, **(env_extra or {}))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def test_threads_converting_sequences_at_first_use_do_not_deadlock():
    # The first memoryview conversion of the process, from eight threads at once.
    result = run_python("""
        import threading
        import vorl_daveda as hg
        key = hg.SealedDaveda([]).public_key()
        start = threading.Barrier(8)
        def audit():
            start.wait()
            for _ in range(50):
                hg.ProofAuditor.trusting(memoryview(key))
        threads = [threading.Thread(target=audit) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print("done")
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"


def test_a_failed_import_is_reported_every_time_and_a_later_import_works():
    result = run_python("""
        import sys
        sys.modules["collections.abc"] = None  # makes importing it fail
        for attempt in range(2):
            try:
                import _vorl_core
            except ImportError as error:
                print("refused:", type(error).__name__)
            else:
                print("imported despite the failure")
        del sys.modules["collections.abc"]
        import _vorl_core
        print(_vorl_core.ProofAuditor.trusting(memoryview(bytes(range(32)))))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "refused: ModuleNotFoundError", "refused: ModuleNotFoundError", "ProofAuditor(backend='memory')"]


@pytest.mark.parametrize("call, message", [
    (lambda: hg.max_violations(1), "max_violations() takes 0 positional arguments but 1 was given"),
    (lambda: hg.max_violations(x=1), "max_violations() got an unexpected keyword argument 'x'"),
    (lambda: hg.SoftwareKeyStore.generate(1, 2),
     "SoftwareKeyStore.generate() takes 0 positional arguments but 2 were given"),
    (lambda: hg.SealedDaveda([]).seal(1, 2), "SealedDaveda.seal() takes 0 positional arguments but 2 were given"),
    (lambda: hg.SealedDaveda([]).seal(x=1), "SealedDaveda.seal() got an unexpected keyword argument 'x'"),
    (lambda: hg.SealedDaveda([]).__enter__(1), "SealedDaveda.__enter__() takes 0 positional arguments but 1 was given"),
    (lambda: hg.Action.read_file("a").action_hash(None),
     "Action.action_hash() takes 0 positional arguments but 1 was given"),
    (lambda: hg.MemoryNonceStore(1), "MemoryNonceStore.__new__() takes 0 positional arguments but 1 was given"),
])
def test_callables_without_parameters_refuse_arguments_like_all_others(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("view, outcome", [
    (memoryview(bytes(range(32))), "ok"),
    (memoryview(bytearray(64))[::2], "ok"),  # strided, converted item by item
    (memoryview(bytes(32)).cast("B", (4, 8)), "argument 'public_key': 'memoryview' object cannot be converted to 'Sequence'"),
    (memoryview(bytes(1)).cast("B", ()), None),  # zero dimensions: not a sequence of bytes either
])
def test_memoryview_arguments(view, outcome):
    if outcome == "ok":
        hg.ProofAuditor.trusting(view)
        return
    with pytest.raises(TypeError) as info:
        hg.ProofAuditor.trusting(view)
    if outcome is not None:
        assert str(info.value) == outcome


def test_a_released_memoryview_is_refused_not_read():
    data = bytearray(range(32))
    view = memoryview(data)
    view.release()
    with pytest.raises(ValueError, match="released memoryview"):
        hg.ProofAuditor.trusting(view)
    with pytest.raises(ValueError, match="released memoryview"):
        hg.Action.write_file("x", view)


def test_an_empty_keyword_tuple_is_no_keyword():
    # The vectorcall protocol lets callers pass () for "no keywords".
    testcapi = pytest.importorskip("_testcapi")
    assert testcapi.pyobject_vectorcall(hg.max_violations, (), ()) == 10
    assert testcapi.pyobject_vectorcall(hg.SealedDaveda([]).is_sealed, (), ()) is False


def test_binding_files_register_entry_points_only_through_the_toolkit():
    # A hand-written method table or slot could call an implementation outside the guard.
    raw = re.compile(r"\bPy_(?:tp|mp|sq|nb|am|bf)_\w+|\bMETH_\w+|\bPyCFunction\b|PyGetSetDef\s*\{|PyMethodDef\s*\{")
    toolkit = {"object.hpp"}
    offenders = [f"{path.name}:{n}: {line.strip()}"
                 for path in sorted((ROOT / "src" / "python").glob("*.[ch]pp")) if path.name not in toolkit
                 for n, line in enumerate(path.read_text().splitlines(), 1) if raw.search(line)]
    assert offenders == []


@pytest.fixture(scope="module")
def fail_alloc_library(tmp_path_factory):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.fail("a C++ compiler is needed to build the allocation-failure library")
    library = tmp_path_factory.mktemp("fail_alloc") / "libfail_alloc.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library),
                    str(ROOT / "tests" / "python" / "support" / "fail_alloc.cpp")], check=True)
    return library


# Each case calls one kind of entry point. Under an armed allocation failure a call must end either
# as it does normally or with the internal fault, and never take the process down.
ENTRY_POINTS = """
import ctypes
import vorl_daveda as hg

lib = ctypes.CDLL(None)
arm = lib.vorl_fail_allocation_after
arm.argtypes = [ctypes.c_long]
allocations = lib.vorl_allocations
allocations.restype = ctypes.c_long

def sealed():
    # A fault inside a genome's lock retires that genome for good, so each call gets its own.
    genome = hg.SealedDaveda(["Do no harm", "x" * 40])
    genome.seal()
    return genome

action = hg.Action.write_file("/tmp/" + "y" * 40, b"payload")
proof = sealed().verify_action(action)
store = hg.MemoryNonceStore()
tree = hg.MerkleTree()
tree.add_decision(hg.AuditDecision("1", hg.DecisionType.approve(), "a"))
FAULTS = {"memory exhausted", "Action serialization failed - this indicates extreme memory exhaustion (OOM)"}

# name: (setup, call); setup runs unarmed and hands call what it works on.
none = lambda: None
cases = {
    "method": (sealed, lambda g: g.verify_action(action)),
    "method with bytes": (none, lambda _: store.contains(bytes(32))),
    "method without parameters": (sealed, lambda g: g.rules()),
    "static method": (none, lambda _: hg.Action.delete_file("z" * 40)),
    "static method without parameters": (none, lambda _: hg.SoftwareKeyStore.generate()),
    "module function": (none, lambda _: hg.max_violations(1)),
    "getter": (none, lambda _: proof.action_hash),
    "tp_new": (none, lambda _: hg.SealedDaveda(["r" * 40])),
    "tp_new without constructor": (none, lambda _: hg.Action()),
    "tp_repr": (none, lambda _: repr(action)),
    "tp_str": (none, lambda _: str(proof)),
    "tp_hash": (none, lambda _: hash(proof)),
    "tp_richcompare": (none, lambda _: action == hg.Action.read_file("a")),
    "mp_length": (none, lambda _: len(tree)),
    "tp_dealloc": (none, lambda _: hg.SealedDaveda(["d" * 40]).seal()),
}

def outcome(call, target):
    try:
        call(target)
        return "returned"
    except BaseException as error:
        if type(error).__name__ == "InternalFault":
            return "fault:" + str(error)
        return "raised:" + type(error).__name__

for name, (setup, call) in cases.items():
    normal = outcome(call, setup())
    target = setup()
    before = allocations()
    outcome(call, target)
    used = allocations() - before
    faults = 0
    for k in range(used):
        target = setup()
        arm(k)
        result = outcome(call, target)
        arm(-1)
        if result.startswith("fault:"):
            assert result[len("fault:"):] in FAULTS, (name, result)
            faults += 1
        else:
            assert result == normal, (name, k, result, normal)
    print(f"{name}|{used}|{faults}")
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer owns operator new")
def test_allocation_failures_in_every_kind_of_entry_point_become_the_internal_fault(fail_alloc_library):
    result = run_python(ENTRY_POINTS, {"LD_PRELOAD": str(fail_alloc_library)})
    assert result.returncode == 0, result.stderr
    rows = [line.split("|") for line in result.stdout.splitlines()]
    assert len(rows) == 15
    for name, used, faults in rows:
        # An entry point that allocates must have turned failed allocations into the fault (hashing
        # and comparing use digests kept in the object, len() reads a size, and the module
        # function's messages are short enough to build without the heap, so those allocate
        # nothing).
        assert int(faults) >= (1 if int(used) else 0), name
    allocating = {name for name, used, _ in rows if int(used)}
    assert allocating >= {"method", "method with bytes", "method without parameters", "static method",
                          "static method without parameters", "getter", "tp_new",
                          "tp_new without constructor", "tp_repr", "tp_str", "tp_dealloc"}


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer owns operator new")
def test_allocation_failure_during_initialisation_leaves_a_retryable_import(fail_alloc_library):
    result = run_python("""
        import ctypes, sys
        lib = ctypes.CDLL(None)
        lib.vorl_fail_allocation_after.argtypes = [ctypes.c_long]
        refused = 0
        for k in range(0, 400, 7):
            lib.vorl_fail_allocation_after(k)
            try:
                import _vorl_core
            except BaseException as error:
                assert type(error).__name__ == "InternalFault", error
                refused += 1
            finally:
                lib.vorl_fail_allocation_after(-1)
            if "_vorl_core" in sys.modules:
                break
        import _vorl_core
        genome = _vorl_core.SealedDaveda(["a"])
        genome.seal()
        print(refused, len(_vorl_core.__all__))
    """, {"LD_PRELOAD": str(fail_alloc_library)})
    assert result.returncode == 0, result.stderr
    refused, names = result.stdout.split()
    assert int(refused) >= 1
    assert int(names) == len(hg.__all__)
