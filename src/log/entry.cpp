/*
 * Turns an AuditLogError into the text of its exception, with one wording for each alternative of
 * the error's variant, and turns an errno value into the operating system's message. In a
 * broken-chain message the hashes are written as lists of decimal bytes. Signer keys and action
 * hashes are written in hex.
 */
#include "log/entry.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include "log/reader.hpp"

namespace vorl {
namespace {

// byte_list renders a hash as "[1, 2, 3]".
std::string byte_list(const Hash& hash) {
  // Each byte goes through std::to_string, so it comes out as a decimal number and not as a
  // character. Separators go only between elements, so nothing trails the last byte.
  std::string out = "[";
  for (std::size_t i = 0; i < hash.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(hash[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string AuditLogError::message() const {
  // Render has one overload per alternative of kind, and std::visit picks the wording by the
  // active alternative. An alternative added to the variant without an overload here fails to
  // compile.
  struct Render {
    std::string operator()(const Io& io) const { return "IO error in audit log: " + io.text; }
    std::string operator()(const Parse& parse) const { return "Serialization error in audit log: " + parse.description; }
    std::string operator()(const ChainBroken& broken) const {
      return "Audit chain integrity broken at index " + std::to_string(broken.index) + ": expected " +
             byte_list(broken.expected) + ", found " + byte_list(broken.found);
    }
    std::string operator()(const InvalidSignature& invalid) const {
      return "Invalid signature at audit log index " + std::to_string(invalid.index);
    }
    std::string operator()(const Crypto& crypto) const {
      return "Cryptographic error in audit log: " + crypto.error.kind_text();
    }
    std::string operator()(const Unconfirmed& unconfirmed) const {
      // Unconfirmed shares the Io prefix, so a reader matching on "IO error in audit log" sees
      // both kinds.
      return "IO error in audit log: written, but not confirmed on disk: " + unconfirmed.text;
    }
    std::string operator()(const Interrupted&) const { return "interrupted"; }
    std::string operator()(const NotExtended& not_extended) const { return not_extended.text; }
    std::string operator()(const Stopped& stopped) const {
      return "Audit log check stopped after " + std::to_string(stopped.done) + " entries";
    }
    std::string operator()(const UntrustedSigner& untrusted) const {
      std::string where = "Untrusted signer at audit log index " + std::to_string(untrusted.index) + ": ";
      // With no named signer, there is no key to print; the message says that no trusted key
      // verified the entry instead.
      if (!untrusted.signer) return where + "the entry names no signer and no trusted key verifies its signature";
      return where + "signed by " + to_hex(*untrusted.signer) + ", which is not a trusted key";
    }
    std::string operator()(const ProofMismatch& mismatch) const {
      std::string where = "Forged proof at audit log index " + std::to_string(mismatch.index) + ": ";
      // With foreign_action false the proof's signature failed, so the two action hashes are not
      // shown.
      if (!mismatch.foreign_action) return where + "the proof is not signed by a trusted genome key";
      return where + "the proof was issued for action hash " + to_hex(mismatch.proof_action_hash) +
             ", the entry's action hashes to " + to_hex(mismatch.entry_action_hash);
    }
  };
  return std::visit(Render{}, kind);
}

std::string os_error_text(int error_number) {
  // The GNU strerror_r may return its own static text instead of filling buffer. Either way the
  // pointer is copied into the returned string before buffer goes out of scope.
  std::array<char, 256> buffer{};
  return strerror_r(error_number, buffer.data(), buffer.size());  // the GNU form returns the text
}

}  // namespace vorl
