// Python class Action: built by four static constructors, inspected through action_hash(), repr,
// equality and hash().
#include "classes.hpp"

namespace vorl::py {
namespace {

// One-argument constructors differ only in their name, parameter and the core factory they call.
template <const Parameters<1>& P, vorl::Action (*Make)(std::string)>
PyObject* single_target(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<1> a;
    std::string target;
    if (!a.from_fastcall(P, args, nargs, kwnames) || !convert_arguments(P, a, target)) return nullptr;
    return wrap<ActionClass>(Make(std::move(target)));
  });
}

constexpr Parameters<1> kDeleteFile{"Action.delete_file", {"file_path"}};
constexpr Parameters<1> kReadFile{"Action.read_file", {"file_path"}};
constexpr Parameters<1> kExecuteCommand{"Action.execute_command", {"command"}};
constexpr Parameters<2> kWriteFile{"Action.write_file", {"file_path", "content"}};

PyObject* write_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<2> a;
    std::string path;
    std::vector<std::uint8_t> content;
    if (!a.from_fastcall(kWriteFile, args, nargs, kwnames) || !convert_arguments(kWriteFile, a, path, content)) {
      return nullptr;
    }
    return wrap<ActionClass>(vorl::Action::write_file(std::move(path), std::move(content)));
  });
}

PyObject* action_hash(const vorl::Action& action) { return to_python_hex(vorl::action_hash(action)); }

PyObject* repr(const vorl::Action& action) {
  return to_python("Action(type='" + kind_debug_form(action.action_type) + "', target='" + action.target + "')");
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&] {
    return richcompare_eq<ActionClass>(self, other, op, [](const vorl::Action& a, const vorl::Action& b) {
      return vorl::action_hash(a) == vorl::action_hash(b);
    });
  });
}

constexpr int kStaticFastcall = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef kMethods[] = {
    {"delete_file", reinterpret_cast<PyCFunction>(single_target<kDeleteFile, vorl::Action::delete_file>),
     kStaticFastcall, "delete_file(file_path)\n--\n\nCreate a file deletion action"},
    {"read_file", reinterpret_cast<PyCFunction>(single_target<kReadFile, vorl::Action::read_file>), kStaticFastcall,
     "read_file(file_path)\n--\n\nCreate a file read action"},
    {"write_file", reinterpret_cast<PyCFunction>(write_file), kStaticFastcall,
     "write_file(file_path, content)\n--\n\nCreate a file write action"},
    {"execute_command", reinterpret_cast<PyCFunction>(single_target<kExecuteCommand, vorl::Action::execute_command>),
     kStaticFastcall, "execute_command(command)\n--\n\nCreate a command execution action"},
    {"action_hash", reader<ActionClass, action_hash>, METH_NOARGS, "action_hash($self)\n--\n\nGet the action hash"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for Action")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor<ActionClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ActionClass>)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<ActionClass, repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(hash_slot<ActionClass, vorl::action_hash>)},
    {0, nullptr},
};

}  // namespace

PyTypeObject* action_type() { return type_for<ActionClass>(kSlots); }

}  // namespace vorl::py
