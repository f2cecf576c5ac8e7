// Python class Action: built by six static constructors, inspected through action_hash(), repr,
// equality and hash().
#include "python/classes.hpp"

namespace vorl::py {
namespace {

// One-argument constructors differ only in their name, parameter and the core factory they call.
template <const Parameters<1>& P, vorl::Action (*Make)(std::string)>
PyObject* single_target(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The slots start null. from_fastcall sets a TypeError for too many, unknown, duplicate or
  // missing arguments. The one parameter is required, so convert_arguments always gets a str to
  // check.
  Arguments<1> a;
  std::string target;
  if (!a.from_fastcall(P, args, nargs, kwnames) || !convert_arguments(P, a, target)) return nullptr;
  // Whatever wrap returns is handed back to Python as is.
  return wrap<ActionClass>(Make(std::move(target)));
}

// required and positional default to N, so every parameter here is required and may be given by
// position or by keyword.
constexpr Parameters<1> kDeleteFile{"Action.delete_file", {"file_path"}};
constexpr Parameters<1> kReadFile{"Action.read_file", {"file_path"}};
constexpr Parameters<1> kExecuteCommand{"Action.execute_command", {"command"}};
constexpr Parameters<1> kNetwork{"Action.network", {"target"}};
// content is converted as a byte string: bytes, bytearray, a flat memoryview of unsigned bytes, or
// a sequence of ints from 0 to 255.
constexpr Parameters<2> kWriteFile{"Action.write_file", {"file_path", "content"}};
constexpr Parameters<2> kCustom{"Action.custom", {"kind", "target"}};

// This has the same pattern as single_target but with two outputs, so it cannot share that
// template, whose factory takes a single string.
PyObject* write_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a;
  std::string path;
  std::vector<std::uint8_t> content;
  if (!a.from_fastcall(kWriteFile, args, nargs, kwnames) || !convert_arguments(kWriteFile, a, path, content)) {
    return nullptr;
  }
  return wrap<ActionClass>(vorl::Action::write_file(std::move(path), std::move(content)));
}

PyObject* custom(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a;
  std::string kind;
  std::string target;
  if (!a.from_fastcall(kCustom, args, nargs, kwnames) || !convert_arguments(kCustom, a, kind, target)) return nullptr;
  return wrap<ActionClass>(vorl::Action::custom(std::move(kind), std::move(target)));
}

// The action's hash is returned as hex text, not as bytes.
PyObject* action_hash(const HashedAction& a) { return to_python_hex(a.hash); }

PyObject* repr(const HashedAction& a) {
  // The type is shown through kind_debug_form, and the target is inserted raw between single
  // quotes, so a quote inside the target is not escaped.
  return to_python("Action(type='" + kind_debug_form(a.action.action_type) + "', target='" + a.action.target + "')");
}

// Equality compares only the hashes. It agrees with hash_of below, which feeds hash32, so objects
// that compare equal also hash equal.
bool same_hash(const HashedAction& a, const HashedAction& b) { return a.hash == b.hash; }

const Hash& hash_of(const HashedAction& a) { return a.hash; }

// Each docstring starts "name(signature)\n--\n\n", the form CPython takes as the callable's text
// signature.
PyMethodDef kMethods[] = {
    static_method<single_target<kDeleteFile, vorl::Action::delete_file>>(
        "delete_file", "delete_file(file_path)\n--\n\nCreate a file deletion action"),
    static_method<single_target<kReadFile, vorl::Action::read_file>>(
        "read_file", "read_file(file_path)\n--\n\nCreate a file read action"),
    static_method<write_file>("write_file", "write_file(file_path, content)\n--\n\nCreate a file write action"),
    static_method<single_target<kExecuteCommand, vorl::Action::execute_command>>(
        "execute_command", "execute_command(command)\n--\n\nCreate a command execution action"),
    static_method<single_target<kNetwork, vorl::Action::network>>(
        "network", "network(target)\n--\n\nCreate a network access action"),
    static_method<custom>("custom", "custom(kind, target)\n--\n\nCreate a custom action"),
    nullary<ActionClass, action_hash, "action_hash">("action_hash($self)\n--\n\nGet the action hash"),
    kEndMethods,
};

// no_constructor leaves the static methods above as the only way to get an Action.
PyType_Slot kSlots[] = {
    slot::doc("Python wrapper for Action"),
    slot::no_constructor<ActionClass>(),
    slot::dealloc<ActionClass>(),
    slot::methods(kMethods),
    slot::repr<ActionClass, repr>(),
    slot::equality<ActionClass, same_hash>(),
    slot::hash32<ActionClass, hash_of>(),
    slot::kEnd,
};

}  // namespace

// type_for builds the Python type from kSlots.
PyTypeObject* action_type() { return type_for<ActionClass>(kSlots); }

}  // namespace vorl::py
