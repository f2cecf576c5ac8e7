// An embedding host that finalises Python and starts it again in one process: the module's types,
// exception types and module object die with the interpreter that made them, so the next
// interpreter imports a working module.
#include <gtest/gtest.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern "C" PyObject* PyInit__vorl_core();

namespace {

// run executes Python source in __main__ and reports whether it ran without error (an error is
// printed by Python).
bool run(const char* source) { return PyRun_SimpleString(source) == 0; }

constexpr const char* kUseTheModule = R"py(
import sys
import _vorl_core as core
genome = core.SealedDaveda(["Do no harm"])
genome.seal()
proof = genome.verify_action(core.Action.delete_file("a"))
core.ProofAuditor.trusting(genome.public_key()).verify_proof(proof)
assert repr(core.Action.delete_file("a")) == "Action(type='Delete', target='a')"
assert core.CryptoError.__name__ == "PyCryptoError"
try:
    genome.seal()
except core.DavedaError as error:
    assert str(error) == "Ridizu is already sealed and immutable"
else:
    raise AssertionError("a second seal was accepted")
try:
    core.ProofAuditor.trusting(memoryview(bytes(31)))
except ValueError:
    pass
del sys.modules["_vorl_core"]
import _vorl_core as again
assert again is core, "a re-import in one interpreter must return the same module"
)py";

TEST(Embedding, ReinitialisedInterpreterImportsAWorkingModule) {
  ASSERT_EQ(PyImport_AppendInittab("_vorl_core", PyInit__vorl_core), 0);
  for (int round = 0; round < 3; ++round) {
    Py_InitializeEx(0);
    EXPECT_TRUE(run(kUseTheModule)) << "round " << round;
    ASSERT_EQ(Py_FinalizeEx(), 0);
  }
}

}  // namespace
