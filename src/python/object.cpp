#include "object.hpp"

#include <string>

namespace vorl::py {

PyTypeObject* make_type(const char* name, std::size_t basic_size, PyType_Slot* slots) {
  // CPython copies the type's name, so a temporary is enough.
  std::string qualified = std::string("builtins.") + name;
  PyType_Spec type_spec{qualified.c_str(), static_cast<int>(basic_size), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

}  // namespace vorl::py
