// The class descriptions shared between binding files, and each class's type constructor. A type
// constructor creates the class on first call and returns it (a borrowed reference), or null with
// an exception set.
#pragma once

#include "consensus.hpp"
#include "proof.hpp"
#include "toolkit.hpp"

namespace vorl::py {

struct ActionClass {
  using Value = vorl::Action;
  static constexpr const char* name = "Action";
  static inline PyTypeObject* type = nullptr;
};

struct ConsensusEngineClass {
  using Value = vorl::ConsensusEngine;
  static constexpr const char* name = "ConsensusEngine";
  static inline PyTypeObject* type = nullptr;
};

PyTypeObject* action_type();
PyTypeObject* consensus_engine_type();

}  // namespace vorl::py
