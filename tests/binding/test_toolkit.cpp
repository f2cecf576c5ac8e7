// The binding toolkit under an embedded interpreter: the guard that turns C++ exceptions into the
// internal fault, borrow flags, and the 128-bit result conversion, whose upper half no value that
// Python can produce today reaches. (Argument parsing and conversions are exercised from Python.)
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "python/borrow.hpp"
#include "python/guard.hpp"
#include "python/ref.hpp"
#include "python/results.hpp"

namespace vorl::py {
namespace {

// Starts one interpreter before the first test and finalises it after the last; every test here
// calls into Python and needs it running.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
  void TearDown() override { Py_FinalizeEx(); }
};

// Registering during static initialisation makes gtest run SetUp before any test; gtest takes
// ownership of the environment.
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// take_error returns the pending exception's type and message, and clears it.
std::pair<PyObject*, std::string> take_error() {
  // PyErr_GetRaisedException takes the pending exception and clears the indicator, giving null
  // when none is set.
  Ref error = Ref::steal(PyErr_GetRaisedException());
  if (!error) return {nullptr, ""};
  Ref text = Ref::steal(PyObject_Str(error.get()));
  return {reinterpret_cast<PyObject*>(Py_TYPE(error.get())), PyUnicode_AsUTF8(text.get())};
}

TEST(Guard, TurnsEveryCppExceptionIntoTheInternalFault) {
  struct Case {
    void (*throw_it)();
    const char* message;
  } cases[] = {
      {[] { throw InternalFault("clock before 1970"); }, "clock before 1970"},
      {[] { throw std::bad_alloc(); }, "memory exhausted"},
      {[] { throw std::runtime_error("invariant"); }, "invariant"},
      {[] { throw 42; }, "unknown C++ exception"},
  };
  for (const auto& c : cases) {
    // For each thrown kind, including a plain int that is no std::exception, guarded must return
    // null with the internal fault set and the expected message.
    PyObject* result = guarded([&]() -> PyObject* {
      c.throw_it();
      return Py_NewRef(Py_None);
    });
    EXPECT_EQ(result, nullptr);
    auto [type, message] = take_error();
    EXPECT_EQ(type, internal_fault_type());
    EXPECT_EQ(message, c.message);
  }
  // The overload with a fallback value returns -1 in place of null.
  EXPECT_EQ(guarded<int>([]() -> int { throw InternalFault("x"); }, -1), -1);
  // That last call leaves its fault pending; clearing it keeps it from leaking into later tests.
  PyErr_Clear();
}

TEST(Guard, InternalFaultIsNotAnException) {
  auto* fault = reinterpret_cast<PyTypeObject*>(internal_fault_type());
  ASSERT_NE(fault, nullptr);
  Ref module = Ref::steal(PyObject_GetAttrString(internal_fault_type(), "__module__"));
  EXPECT_STREQ(PyUnicode_AsUTF8(module.get()), "_vorl_core");
  // Deriving from BaseException but not Exception means a Python "except Exception" does not catch
  // the fault.
  EXPECT_TRUE(PyType_IsSubtype(fault, reinterpret_cast<PyTypeObject*>(PyExc_BaseException)));
  EXPECT_FALSE(PyType_IsSubtype(fault, reinterpret_cast<PyTypeObject*>(PyExc_Exception)));
}

TEST(Borrow, ConflictsAndRelease) {
  BorrowFlag flag;
  {
    Borrow first, second;
    ASSERT_TRUE(first.shared(flag));
    ASSERT_TRUE(second.shared(flag));  // shared borrows coexist
    Borrow writer;
    EXPECT_FALSE(writer.exclusive(flag));
    // take_error both checks and clears the exception, so the next borrow attempt starts with none
    // pending.
    EXPECT_EQ(take_error(), std::make_pair(PyExc_RuntimeError, std::string("Already borrowed")));
  }
  // Leaving the scope releases both shared borrows, returning the flag to 0.
  EXPECT_EQ(flag.state, 0);
  {
    Borrow writer;
    ASSERT_TRUE(writer.exclusive(flag));
    Borrow reader, other_writer;
    EXPECT_FALSE(reader.shared(flag));
    EXPECT_EQ(take_error(), std::make_pair(PyExc_RuntimeError, std::string("Already mutably borrowed")));
    // A second exclusive request against an exclusive holder reports "Already borrowed", not the
    // mutable-borrow message.
    EXPECT_FALSE(other_writer.exclusive(flag));
    EXPECT_EQ(take_error(), std::make_pair(PyExc_RuntimeError, std::string("Already borrowed")));
  }
  EXPECT_EQ(flag.state, 0);  // failed borrows release nothing they did not take
}

TEST(Results, U128KeepsAllBits) {
  // All 128 bits set, 2^128 - 1, the largest value the conversion must carry.
  const U128 max = ~U128{0};
  struct Case {
    U128 value;
    const char* decimal;
  } cases[] = {
      {0, "0"},
      {0xffffffffffffffffULL, "18446744073709551615"},
      {U128{1} << 64, "18446744073709551616"},
      {(U128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL, "1512366075204170947332355369683137040"},
      {max, "340282366920938463463374607431768211455"},
  };
  // Each value is checked through its decimal text, so a lost or shifted upper half, which starts
  // mattering at 2^64, changes the digits.
  for (const auto& c : cases) {
    Ref number = Ref::steal(to_python_u128(c.value));
    ASSERT_TRUE(number);
    // CheckExact rejects int subclasses, so the result must be a plain int.
    ASSERT_TRUE(PyLong_CheckExact(number.get()));
    Ref text = Ref::steal(PyObject_Str(number.get()));
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), c.decimal);
  }
}

}  // namespace
}  // namespace vorl::py
