// The batch auditing family in one include: audit decisions and their hash, Merkle trees with
// inclusion proofs, and the batch auditor with its signed batches.
#pragma once

#include "batch/audit_decision.hpp"
#include "batch/batch_auditor.hpp"
#include "batch/merkle_tree.hpp"
