// Python class ConsensusEngine: a settings holder with defaults and a fixed representation.
#include "classes.hpp"

namespace vorl::py {
namespace {

constexpr Parameters<2> kNew{"ConsensusEngine.__new__", {"required_sources", "tolerance"}, 0};

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Arguments<2> a;
    vorl::ConsensusEngine engine;  // holds the defaults until an argument replaces them
    if (!a.from_tuple(kNew, args, kwargs) ||
        !convert_arguments(kNew, a, engine.required_sources, engine.tolerance)) {
      return nullptr;
    }
    return wrap<ConsensusEngineClass>(engine);
  });
}

PyObject* repr(PyObject*) {
  return to_python(std::string("ConsensusEngine(backend='") + vorl::ConsensusEngine::kBackend + "')");
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("ConsensusEngine(required_sources=3, tolerance=0.1)\n--\n\n"
                                  "Python wrapper for ConsensusEngine")},
    {Py_tp_new, reinterpret_cast<void*>(construct)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ConsensusEngineClass>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {0, nullptr},
};

}  // namespace

PyTypeObject* consensus_engine_type() { return type_for<ConsensusEngineClass>(kSlots); }

}  // namespace vorl::py
