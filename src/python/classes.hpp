// The class descriptions shared between binding files, and each class's type constructor. A type
// constructor creates the class on first call and returns it (a borrowed reference), or null with
// an exception set.
#pragma once

#include <memory>

#include "auditor.hpp"
#include "consensus.hpp"
#include "daveda.hpp"
#include "keystore.hpp"
#include "locked.hpp"
#include "nonce_store.hpp"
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

struct ProofClass {
  using Value = vorl::IntegrityProof;
  static constexpr const char* name = "Proof";
  static inline PyTypeObject* type = nullptr;
};

struct SoftwareKeyStoreClass {
  using Value = std::unique_ptr<vorl::SoftwareKeyStore>;
  static constexpr const char* name = "SoftwareKeyStore";
  static inline PyTypeObject* type = nullptr;
};

// The genome and the auditor sit behind a lock held for each whole operation.
struct SealedDavedaClass {
  using Value = vorl::Locked<vorl::Genome>;
  static constexpr const char* name = "SealedDaveda";
  static inline PyTypeObject* type = nullptr;
};

struct MemoryNonceStoreClass {
  using Value = vorl::MemoryNonceStore;
  static constexpr const char* name = "MemoryNonceStore";
  static inline PyTypeObject* type = nullptr;
};

struct ProofAuditorClass {
  using Value = vorl::Locked<vorl::ProofAuditor>;
  static constexpr const char* name = "ProofAuditor";
  static inline PyTypeObject* type = nullptr;
};

PyTypeObject* action_type();
PyTypeObject* proof_type();
PyTypeObject* software_key_store_type();
PyTypeObject* sealed_daveda_type();
PyTypeObject* memory_nonce_store_type();
PyTypeObject* proof_auditor_type();
PyTypeObject* consensus_engine_type();

}  // namespace vorl::py
