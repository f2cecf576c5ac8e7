// The batch auditing family in one include: audit decisions and their hash, Merkle trees with
// inclusion proofs, and the batch auditor with its signed batches.
#pragma once

#include "audit_decision.hpp"
#include "batch_auditor.hpp"
#include "merkle_tree.hpp"
