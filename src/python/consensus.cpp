// Python class ConsensusEngine: a settings holder with defaults and a fixed representation.
#include "python/classes.hpp"

namespace vorl::py {
namespace {

constexpr Parameters<2> kNew{"ConsensusEngine.__new__", {"required_sources", "tolerance"}, 0};

PyObject* construct(PyObject* args, PyObject* kwargs) {
  Arguments<2> a;
  vorl::ConsensusEngine engine;  // holds the defaults until an argument replaces them
  if (!a.from_tuple(kNew, args, kwargs) || !convert_arguments(kNew, a, engine.required_sources, engine.tolerance)) {
    return nullptr;
  }
  return wrap<ConsensusEngineClass>(engine);
}

PyObject* repr(const vorl::ConsensusEngine&) {
  return to_python(std::string("ConsensusEngine(backend='") + vorl::ConsensusEngine::kBackend + "')");
}

PyType_Slot kSlots[] = {
    slot::doc("ConsensusEngine(required_sources=3, tolerance=0.1)\n--\n\nPython wrapper for ConsensusEngine"),
    slot::constructor<construct>(),
    slot::dealloc<ConsensusEngineClass>(),
    slot::repr<ConsensusEngineClass, repr>(),
    slot::kEnd,
};

}  // namespace

PyTypeObject* consensus_engine_type() { return type_for<ConsensusEngineClass>(kSlots); }

}  // namespace vorl::py
