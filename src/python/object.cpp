#include "python/object.hpp"

#include <array>
#include <string>

#include "records/fault.hpp"

namespace vorl::py {
namespace {

// Where each class keeps its type; one slot per class the module defines.
std::array<PyTypeObject**, 32> g_types{};
std::size_t g_type_count = 0;

}  // namespace

PyTypeObject* make_type(const char* name, std::size_t basic_size, PyType_Slot* slots) {
  // CPython copies the type's name, so a temporary is enough.
  std::string qualified = std::string("builtins.") + name;
  PyType_Spec type_spec{qualified.c_str(), static_cast<int>(basic_size), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

void remember_type(PyTypeObject** type) {
  if (g_type_count == g_types.size()) throw InternalFault("more classes than the type registry holds");
  g_types[g_type_count++] = type;
}

void forget_types() {
  for (std::size_t i = 0; i < g_type_count; ++i) {
    PyTypeObject* type = std::exchange(*g_types[i], nullptr);
    Py_XDECREF(type);
  }
  g_type_count = 0;
}

}  // namespace vorl::py
