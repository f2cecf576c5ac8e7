// The class descriptions shared between binding files, and each class's type constructor. A type
// constructor creates the class on first call and returns it (a borrowed reference), or null with
// an exception set.
#pragma once

#include <memory>
#include <string>

#include "log/checkpoint.hpp"
#include "log/logger.hpp"
#include "auditing/auditor.hpp"
#include "records/consensus.hpp"
#include "genome/daveda.hpp"
#include "signing/keystore.hpp"
#include "records/locked.hpp"
#include "batch/merkle_audit.hpp"
#include "auditing/nonce_store.hpp"
#include "signing/pkcs11_keystore.hpp"
#include "records/proof.hpp"
#include "python/toolkit.hpp"
#include "watchdog/watchdog.hpp"

namespace vorl::py {

// HashedAction is an action with its action hash, computed once: an action never changes, and
// equality and hash() compare digests.
struct HashedAction {
  explicit HashedAction(vorl::Action a) : action(std::move(a)), hash(vorl::action_hash(action)) {}

  vorl::Action action;
  Hash hash;
};

using ActionClass = PyClass<HashedAction, "Action">;
using ConsensusEngineClass = PyClass<vorl::ConsensusEngine, "ConsensusEngine">;
using ProofClass = PyClass<vorl::IntegrityProof, "Proof">;
// A key store made from Python may be shared by signers: they hold the same store.
using SoftwareKeyStoreClass = PyClass<std::shared_ptr<vorl::SoftwareKeyStore>, "SoftwareKeyStore">;
using Pkcs11KeyStoreClass = PyClass<std::shared_ptr<vorl::Pkcs11KeyStore>, "Pkcs11KeyStore">;
// A nonce store made from Python may be shared by auditors: they hold the same store.
using MemoryNonceStoreClass = PyClass<std::shared_ptr<vorl::NonceStore>, "MemoryNonceStore">;

// RedisStore is a shared store on a Redis server, with its key prefix for the text form.
struct RedisStore {
  std::shared_ptr<vorl::NonceStore> store;
  std::string prefix;
};
using RedisNonceStoreClass = PyClass<RedisStore, "RedisNonceStore">;
// The genome and the auditor sit behind a lock held for each whole operation.
using SealedDavedaClass = PyClass<vorl::Locked<vorl::Genome>, "SealedDaveda">;
using ProofAuditorClass = PyClass<vorl::Locked<vorl::ProofAuditor>, "ProofAuditor">;
// The watchdog and the counter need no lock: their changing state is atomic cells.
using AuditEntryClass = PyClass<vorl::AuditEntry, "AuditEntry">;
using AuditLoggerClass = PyClass<vorl::Locked<vorl::AuditLogger>, "AuditLogger">;
using WatchdogClass = PyClass<vorl::Watchdog, "Watchdog">;
using ViolationCounterClass = PyClass<vorl::ViolationCounter, "ViolationCounter">;
using WatchdogResultClass = PyClass<vorl::WatchdogResult, "WatchdogResult">;
using DenialProofClass = PyClass<vorl::DenialProof, "DenialProof">;
using HardResetSignalClass = PyClass<vorl::HardResetSignal, "HardResetSignal">;
// The batch family needs no lock: its changing calls take exclusive borrows.
using DecisionTypeClass = PyClass<vorl::DecisionType, "DecisionType">;
using AuditDecisionClass = PyClass<vorl::AuditDecision, "AuditDecision">;
using MerkleTreeClass = PyClass<vorl::MerkleTree, "MerkleTree">;
using SignedBatchClass = PyClass<vorl::SignedBatch, "SignedBatch">;
using BatchAuditorClass = PyClass<vorl::BatchAuditor, "BatchAuditor">;
// A checkpoint is immutable: every call takes a shared borrow.
using CheckpointClass = PyClass<vorl::Checkpoint, "Checkpoint">;

PyTypeObject* action_type();
PyTypeObject* proof_type();
PyTypeObject* software_key_store_type();
PyTypeObject* pkcs11_key_store_type();
PyTypeObject* sealed_daveda_type();
PyTypeObject* memory_nonce_store_type();
PyTypeObject* redis_nonce_store_type();
PyTypeObject* proof_auditor_type();
PyTypeObject* consensus_engine_type();
PyTypeObject* audit_logger_type();
PyTypeObject* audit_entry_type();
PyTypeObject* watchdog_type();
PyTypeObject* violation_counter_type();
PyTypeObject* denial_proof_type();
PyTypeObject* hard_reset_signal_type();
PyTypeObject* watchdog_result_type();
PyTypeObject* decision_type_type();
PyTypeObject* audit_decision_type();
PyTypeObject* merkle_tree_type();
PyTypeObject* signed_batch_type();
PyTypeObject* batch_auditor_type();
PyTypeObject* checkpoint_type();

// The module functions of the evidence log's transparency tree (tlog.cpp).
PyMethodDef& verify_inclusion_function();
PyMethodDef& verify_consistency_function();

// NonceStoreArg is an optional nonce_store argument: None (store stays null), a MemoryNonceStore
// or a RedisNonceStore, whose shared store it takes.
struct NonceStoreArg {
  std::shared_ptr<vorl::NonceStore> store;
};

[[nodiscard]] bool convert(PyObject* object, NonceStoreArg& out);

// KeyStoreArg is an optional key_store argument: None (store stays null: the signer makes its own
// fresh key), a SoftwareKeyStore or a Pkcs11KeyStore, whose shared store it takes.
struct KeyStoreArg {
  std::shared_ptr<vorl::KeyStore> store;
};

[[nodiscard]] bool convert(PyObject* object, KeyStoreArg& out);

}  // namespace vorl::py
