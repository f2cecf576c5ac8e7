#include "signing/pkcs11_keystore.hpp"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include "records/hashing.hpp"

namespace vorl {

// Pkcs11Module is one loaded PKCS#11 library and its function list, initialised once in each process
// that uses it.
class Pkcs11Module {
 public:
  Pkcs11Module(std::string path, CK_FUNCTION_LIST_PTR functions) : path_(std::move(path)), functions_(functions) {}

  const std::string& path() const { return path_; }
  CK_FUNCTION_LIST_PTR functions() const { return functions_; }

  // initialise calls C_Initialize unless this process already did: a forked child inherits the
  // parent's memory but must initialise the library afresh.
  [[nodiscard]] std::expected<void, CryptoError> initialise();

  // A token's login is shared by every session this process has with it, so a second C_Login
  // answers "already logged in" whatever PIN it was given. The module remembers a digest of the PIN
  // that logged into each slot, so that a store opened later with another PIN is still refused.
  void remember_login(CK_SLOT_ID slot, const std::string& pin);
  // same_login: the PIN matches the one remembered for slot, or none is remembered.
  bool same_login(CK_SLOT_ID slot, const std::string& pin);

 private:
  std::string path_;
  CK_FUNCTION_LIST_PTR functions_;
  std::mutex mutex_;
  pid_t initialised_in_ = 0;
  std::map<CK_SLOT_ID, Hash> logins_;
};

namespace {

CryptoError token_error(std::string text) { return CryptoError{CryptoErrorKind::Token, std::move(text)}; }

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// return_value_name names the PKCS#11 return values a user is likely to meet; others show as hex.
std::string return_value_name(CK_RV rv) {
  static constexpr std::pair<CK_RV, const char*> kNames[] = {
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
      {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
      {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
  };
  for (const auto& [value, name] : kNames) {
    if (value == rv) return name;
  }
  std::array<char, 32> hex{};
  std::snprintf(hex.data(), hex.size(), "CKR 0x%08lx", static_cast<unsigned long>(rv));
  return hex.data();
}

CryptoError call_failed(const char* function, CK_RV rv) {
  return token_error(std::string("PKCS#11 ") + function + " failed: " + return_value_name(rv));
}

// session_lost: the return values that say the session, or the token or key behind it, is gone. A
// token whose storage went away reports its objects' handles as invalid.
bool session_lost(CK_RV rv) {
  return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SESSION_HANDLE_INVALID ||
         rv == CKR_SESSION_CLOSED || rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_CRYPTOKI_NOT_INITIALIZED ||
         rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID;
}

// The modules loaded in this process, by path. They are never unloaded (see the header), so the
// table and its entries are never destroyed either: nothing runs at exit against a library that may
// already have cleaned up.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::map<std::string, std::shared_ptr<Pkcs11Module>>& registry() {
  static auto* modules = new std::map<std::string, std::shared_ptr<Pkcs11Module>>;
  return *modules;
}

std::expected<std::shared_ptr<Pkcs11Module>, CryptoError> load_module(const std::string& path) {
  // dlopen of an empty name returns the main program, which is no module.
  if (path.empty()) return std::unexpected(token_error("PKCS#11 module could not be loaded: no module path given"));
  std::lock_guard lock(registry_mutex());
  if (auto found = registry().find(path); found != registry().end()) return found->second;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    return std::unexpected(
        token_error("PKCS#11 module could not be loaded: " + std::string(reason ? reason : path)));
  }
  auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR functions = nullptr;
  if (get_function_list == nullptr || get_function_list(&functions) != CKR_OK || functions == nullptr) {
    dlclose(library);
    return std::unexpected(token_error("PKCS#11 module could not be loaded: " + path +
                                       " is not a PKCS#11 module (no usable C_GetFunctionList)"));
  }
  auto module = std::make_shared<Pkcs11Module>(path, functions);
  registry().emplace(path, module);
  return module;
}

// label_of reads a fixed-width, blank-padded PKCS#11 label.
std::string label_of(const CK_UTF8CHAR (&label)[32]) {
  std::string text(reinterpret_cast<const char*>(label), sizeof label);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

template <class T>
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, T& value) {
  return {type, &value, sizeof value};
}

CK_ATTRIBUTE text_attribute(CK_ATTRIBUTE_TYPE type, const std::string& text) {
  return {type, const_cast<char*>(text.data()), text.size()};
}

// The DER encoding of id-Ed25519 (RFC 8410, 1.3.101.112), the curve of a new key pair.
constexpr std::array<std::uint8_t, 5> kEd25519Parameters{0x06, 0x03, 0x2b, 0x65, 0x70};

}  // namespace

std::expected<void, CryptoError> Pkcs11Module::initialise() {
  std::lock_guard lock(mutex_);
  const pid_t pid = getpid();
  if (initialised_in_ == pid) return {};
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = functions_->C_Initialize(&args);
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED && initialised_in_ != 0) {
    // A child whose library kept the parent's state: start it over, as the parent's sessions are
    // not the child's.
    functions_->C_Finalize(nullptr);
    rv = functions_->C_Initialize(&args);
  }
  // Already initialised by someone else in this process (another library using the same module):
  // its initialisation serves.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    return std::unexpected(token_error("PKCS#11 module " + path_ + " could not be initialised: " + return_value_name(rv)));
  }
  initialised_in_ = pid;
  logins_.clear();  // a child starts without the parent's logins
  return {};
}

void Pkcs11Module::remember_login(CK_SLOT_ID slot, const std::string& pin) {
  std::lock_guard lock(mutex_);
  logins_[slot] = sha256(std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()));
}

bool Pkcs11Module::same_login(CK_SLOT_ID slot, const std::string& pin) {
  Hash digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()));
  std::lock_guard lock(mutex_);
  auto found = logins_.find(slot);
  return found == logins_.end() || sodium_memcmp(found->second.data(), digest.data(), digest.size()) == 0;
}

std::optional<PublicKey> parse_ed25519_point(std::span<const std::uint8_t> value) {
  PublicKey key;
  if (value.size() == key.size() + 2 && value[0] == 0x04 && value[1] == key.size()) value = value.subspan(2);
  if (value.size() != key.size()) return std::nullopt;
  std::copy(value.begin(), value.end(), key.begin());
  return key;
}

// Session is the store's connection in one process: the session handle and the private key found in
// it.
struct Pkcs11KeyStore::Session {
  pid_t pid = 0;
  CK_SESSION_HANDLE handle = 0;
  CK_OBJECT_HANDLE private_key = 0;
};

namespace {

// Connection steps shared by open and create. Each returns the error the user sees.

std::expected<CK_SLOT_ID, CryptoError> find_token(const Pkcs11Module& module, const std::string& token_label) {
  CK_FUNCTION_LIST_PTR f = module.functions();
  CK_ULONG count = 0;
  if (CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) {
    return std::unexpected(call_failed("C_GetSlotList", rv));
  }
  std::vector<CK_SLOT_ID> slots(count);
  if (CK_RV rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK) {
    return std::unexpected(call_failed("C_GetSlotList", rv));
  }
  slots.resize(count);
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slot, &info) == CKR_OK && label_of(info.label) == token_label) return slot;
  }
  return std::unexpected(
      token_error("PKCS#11 token not found: no token labelled " + quoted(token_label) + " in " + module.path()));
}

std::expected<void, CryptoError> require_mechanism(const Pkcs11Module& module, CK_SLOT_ID slot,
                                                   const std::string& token_label, CK_MECHANISM_TYPE mechanism,
                                                   CK_FLAGS use, const char* what) {
  CK_MECHANISM_INFO info{};
  CK_RV rv = module.functions()->C_GetMechanismInfo(slot, mechanism, &info);
  if (rv == CKR_MECHANISM_INVALID || (rv == CKR_OK && (info.flags & use) == 0)) {
    return std::unexpected(token_error("PKCS#11 mechanism not supported: token " + quoted(token_label) +
                                       " does not offer " + what));
  }
  if (rv != CKR_OK) return std::unexpected(call_failed("C_GetMechanismInfo", rv));
  return {};
}

std::expected<CK_SESSION_HANDLE, CryptoError> open_session(Pkcs11Module& module, CK_SLOT_ID slot,
                                                           const std::string& token_label, const std::string& pin,
                                                           bool read_write) {
  CK_FUNCTION_LIST_PTR f = module.functions();
  CK_SESSION_HANDLE session = 0;
  CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
  if (CK_RV rv = f->C_OpenSession(slot, flags, nullptr, nullptr, &session); rv != CKR_OK) {
    return std::unexpected(call_failed("C_OpenSession", rv));
  }
  CK_RV rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                        pin.size());
  if (rv == CKR_OK) {
    module.remember_login(slot, pin);
    return session;
  }
  if (rv == CKR_USER_ALREADY_LOGGED_IN && module.same_login(slot, pin)) return session;
  f->C_CloseSession(session);
  if (rv == CKR_USER_ALREADY_LOGGED_IN || rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE) {
    return std::unexpected(token_error("PKCS#11 login failed: wrong PIN for token " + quoted(token_label)));
  }
  if (rv == CKR_PIN_LOCKED) {
    return std::unexpected(token_error("PKCS#11 login failed: the PIN of token " + quoted(token_label) + " is locked"));
  }
  return std::unexpected(call_failed("C_Login", rv));
}

// find_objects returns the handles of the Ed25519 keys of one class with the given label.
std::expected<std::vector<CK_OBJECT_HANDLE>, CryptoError> find_keys(const Pkcs11Module& module,
                                                                     CK_SESSION_HANDLE session,
                                                                     CK_OBJECT_CLASS key_class,
                                                                     const std::string& label) {
  CK_FUNCTION_LIST_PTR f = module.functions();
  CK_KEY_TYPE key_type = CKK_EC_EDWARDS;
  CK_ATTRIBUTE search[] = {attribute(CKA_CLASS, key_class), attribute(CKA_KEY_TYPE, key_type),
                           text_attribute(CKA_LABEL, label)};
  if (CK_RV rv = f->C_FindObjectsInit(session, search, std::size(search)); rv != CKR_OK) {
    return std::unexpected(call_failed("C_FindObjectsInit", rv));
  }
  std::vector<CK_OBJECT_HANDLE> found;
  std::array<CK_OBJECT_HANDLE, 4> batch{};
  CK_ULONG count = 0;
  CK_RV rv;
  while ((rv = f->C_FindObjects(session, batch.data(), batch.size(), &count)) == CKR_OK && count > 0) {
    found.insert(found.end(), batch.begin(), batch.begin() + count);
  }
  f->C_FindObjectsFinal(session);
  if (rv != CKR_OK) return std::unexpected(call_failed("C_FindObjects", rv));
  return found;
}

std::string key_name(const Pkcs11Location& where) {
  return quoted(where.key_label) + " in token " + quoted(where.token_label);
}

// find_key_pair finds the one private key labelled as where says and reads the public key of the
// public key object with the same label.
std::expected<std::pair<CK_OBJECT_HANDLE, PublicKey>, CryptoError> find_key_pair(const Pkcs11Module& module,
                                                                                  CK_SESSION_HANDLE session,
                                                                                  const Pkcs11Location& where) {
  auto privates = find_keys(module, session, CKO_PRIVATE_KEY, where.key_label);
  if (!privates) return std::unexpected(privates.error());
  if (privates->empty()) {
    return std::unexpected(token_error("PKCS#11 key not found: no Ed25519 private key labelled " + key_name(where)));
  }
  if (privates->size() > 1) {
    return std::unexpected(token_error("PKCS#11 key is ambiguous: more than one Ed25519 private key labelled " +
                                       key_name(where)));
  }
  auto publics = find_keys(module, session, CKO_PUBLIC_KEY, where.key_label);
  if (!publics) return std::unexpected(publics.error());
  if (publics->size() != 1) {
    return std::unexpected(token_error(
        std::string(publics->empty() ? "PKCS#11 key not found: no" : "PKCS#11 key is ambiguous: more than one") +
        " Ed25519 public key labelled " + key_name(where)));
  }
  std::array<std::uint8_t, 64> point{};
  CK_ATTRIBUTE read = {CKA_EC_POINT, point.data(), point.size()};
  CK_RV rv = module.functions()->C_GetAttributeValue(session, publics->front(), &read, 1);
  std::optional<PublicKey> key;
  if (rv == CKR_OK) key = parse_ed25519_point(std::span(point).first(read.ulValueLen));
  if (!key) {
    return std::unexpected(
        token_error("PKCS#11 key " + key_name(where) + " is not an Ed25519 key pair (its public point is unreadable)"));
  }
  return std::pair(privates->front(), *key);
}

}  // namespace

Pkcs11KeyStore::Pkcs11KeyStore(Pkcs11Location location, std::string pin, Platform& platform)
    : location_(std::move(location)), pin_(std::move(pin)), platform_(platform) {}

std::expected<void, CryptoError> Pkcs11KeyStore::attach() {
  auto module = load_module(location_.module_path);
  if (!module) return std::unexpected(module.error());
  module_ = std::move(*module);
  std::lock_guard lock(mutex_);
  return connect();
}

Pkcs11KeyStore::~Pkcs11KeyStore() {
  {
    std::lock_guard lock(mutex_);
    if (module_) disconnect();
  }
  sodium_memzero(pin_.data(), pin_.size());
}

std::expected<std::shared_ptr<Pkcs11KeyStore>, CryptoError> Pkcs11KeyStore::open(const Pkcs11Location& location,
                                                                                 std::string_view pin,
                                                                                 Platform& platform) {
  std::shared_ptr<Pkcs11KeyStore> store(new Pkcs11KeyStore(location, std::string(pin), platform));
  if (auto attached = store->attach(); !attached) return std::unexpected(attached.error());
  return store;
}

std::expected<std::shared_ptr<Pkcs11KeyStore>, CryptoError> Pkcs11KeyStore::create(const Pkcs11Location& location,
                                                                                   std::string_view pin,
                                                                                   Platform& platform) {
  auto module = load_module(location.module_path);
  if (!module) return std::unexpected(module.error());
  Pkcs11Module& m = **module;
  if (auto initialised = (*module)->initialise(); !initialised) return std::unexpected(initialised.error());
  auto slot = find_token(m, location.token_label);
  if (!slot) return std::unexpected(slot.error());
  if (auto offered = require_mechanism(m, *slot, location.token_label, CKM_EC_EDWARDS_KEY_PAIR_GEN,
                                       CKF_GENERATE_KEY_PAIR, "Ed25519 key generation (CKM_EC_EDWARDS_KEY_PAIR_GEN)");
      !offered) {
    return std::unexpected(offered.error());
  }
  std::string pin_copy(pin);
  auto session = open_session(m, *slot, location.token_label, pin_copy, true);
  sodium_memzero(pin_copy.data(), pin_copy.size());
  if (!session) return std::unexpected(session.error());
  CK_FUNCTION_LIST_PTR f = m.functions();
  auto generated = [&]() -> std::expected<void, CryptoError> {
    for (CK_OBJECT_CLASS key_class : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      auto existing = find_keys(m, *session, key_class, location.key_label);
      if (!existing) return std::unexpected(existing.error());
      if (!existing->empty()) {
        return std::unexpected(token_error("PKCS#11 key already exists: a key labelled " + key_name(location) +
                                           " is there; open it, or choose another label"));
      }
    }
    // Both halves carry the same random CKA_ID, so tools that pair keys by id see one pair.
    std::array<std::uint8_t, 16> id;
    platform.random_bytes(id);
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::array<std::uint8_t, kEd25519Parameters.size()> parameters = kEd25519Parameters;
    CK_ATTRIBUTE public_template[] = {
        attribute(CKA_TOKEN, yes),   attribute(CKA_PRIVATE, no), attribute(CKA_VERIFY, yes),
        text_attribute(CKA_LABEL, location.key_label), {CKA_ID, id.data(), id.size()},
        {CKA_EC_PARAMS, parameters.data(), parameters.size()},
    };
    CK_ATTRIBUTE private_template[] = {
        attribute(CKA_TOKEN, yes),     attribute(CKA_PRIVATE, yes),      attribute(CKA_SENSITIVE, yes),
        attribute(CKA_EXTRACTABLE, no), attribute(CKA_SIGN, yes),
        text_attribute(CKA_LABEL, location.key_label), {CKA_ID, id.data(), id.size()},
    };
    CK_MECHANISM mechanism{CKM_EC_EDWARDS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE public_key = 0, private_key = 0;
    CK_RV rv = f->C_GenerateKeyPair(*session, &mechanism, public_template, std::size(public_template),
                                    private_template, std::size(private_template), &public_key, &private_key);
    if (rv != CKR_OK) return std::unexpected(call_failed("C_GenerateKeyPair", rv));
    return {};
  }();
  f->C_CloseSession(*session);
  if (!generated) return std::unexpected(generated.error());
  return open(location, pin, platform);
}

std::expected<void, CryptoError> Pkcs11KeyStore::connect() const {
  const bool reconnecting = session_ != nullptr;  // the store was open once: a missing token was removed
  disconnect();
  if (auto initialised = module_->initialise(); !initialised) return std::unexpected(initialised.error());
  auto slot = find_token(*module_, location_.token_label);
  if (!slot) {
    if (!reconnecting) return std::unexpected(slot.error());
    return std::unexpected(token_error("PKCS#11 token removed: token " + quoted(location_.token_label) +
                                       " is no longer present in " + module_->path()));
  }
  if (auto offered = require_mechanism(*module_, *slot, location_.token_label, CKM_EDDSA, CKF_SIGN,
                                       "Ed25519 signing (CKM_EDDSA)");
      !offered) {
    return std::unexpected(offered.error());
  }
  auto session = open_session(*module_, *slot, location_.token_label, pin_, false);
  if (!session) return std::unexpected(session.error());
  auto pair = find_key_pair(*module_, *session, location_);
  if (!pair) {
    module_->functions()->C_CloseSession(*session);
    return std::unexpected(pair.error());
  }
  // A store is one identity: a key swapped in the token under the same label is not silently used.
  if (reconnecting && pair->second != public_key_) {
    module_->functions()->C_CloseSession(*session);
    return std::unexpected(token_error("PKCS#11 key " + key_name(location_) +
                                       " is no longer the key pair this store opened"));
  }
  if (!reconnecting) public_key_ = pair->second;
  session_ = std::make_unique<Session>(Session{getpid(), *session, pair->first});
  return {};
}

void Pkcs11KeyStore::disconnect() const {
  // A session made by the parent belongs to the parent: a child never closes it.
  if (session_ && session_->pid == getpid() && session_->handle != 0) {
    module_->functions()->C_CloseSession(session_->handle);
    session_->handle = 0;
  }
}

std::expected<void, CryptoError> Pkcs11KeyStore::ready() const {
  if (session_ && session_->pid == getpid() && session_->handle != 0) return {};
  return connect();
}

std::expected<Signature, CryptoError> Pkcs11KeyStore::token_signature(std::span<const std::uint8_t> data) const {
  std::lock_guard lock(mutex_);
  auto attempt = [&]() -> std::pair<CK_RV, Signature> {
    CK_FUNCTION_LIST_PTR f = module_->functions();
    CK_MECHANISM mechanism{CKM_EDDSA, nullptr, 0};
    Signature signature{};
    CK_RV rv = f->C_SignInit(session_->handle, &mechanism, session_->private_key);
    if (rv != CKR_OK) return {rv, signature};
    CK_ULONG length = signature.size();
    // Empty data still needs a valid pointer: modules refuse a null one with CKR_ARGUMENTS_BAD.
    CK_BYTE none = 0;
    CK_BYTE_PTR input = data.empty() ? &none : const_cast<CK_BYTE_PTR>(data.data());
    rv = f->C_Sign(session_->handle, input, data.size(), signature.data(), &length);
    if (rv == CKR_OK && length != signature.size()) rv = CKR_FUNCTION_FAILED;
    return {rv, signature};
  };
  if (auto connected = ready(); !connected) return std::unexpected(connected.error());
  auto [rv, signature] = attempt();
  if (session_lost(rv)) {
    // The session is gone (the token was pulled, or its login lapsed): one new session, one retry.
    // A failed reconnect says what is missing now: the token ("token removed") or the key.
    if (auto reconnected = connect(); !reconnected) return std::unexpected(reconnected.error());
    std::tie(rv, signature) = attempt();
  }
  if (rv == CKR_OK) return signature;
  if (session_lost(rv)) {
    return std::unexpected(token_error("PKCS#11 token removed: token " + quoted(location_.token_label) +
                                       " could not be reached (" + return_value_name(rv) + ")"));
  }
  return std::unexpected(call_failed("C_Sign", rv));
}

std::expected<Signature, CryptoError> Pkcs11KeyStore::sign(std::span<const std::uint8_t> data) const {
  auto signature = token_signature(data);
  if (!signature) return signature;
  if (!verify_ed25519(public_key_, data, *signature)) {
    alert_verify_after_sign_failure(platform_, data, *signature, public_key_);
    return std::unexpected(CryptoError{CryptoErrorKind::FaultAttack, {}});
  }
  return signature;
}

std::expected<void, CryptoError> Pkcs11KeyStore::verify(std::span<const std::uint8_t> data,
                                                        std::span<const std::uint8_t> signature) const {
  return verify_ed25519(public_key_, data, signature);
}

std::string Pkcs11KeyStore::describe() const {
  return "Pkcs11KeyStore(" + location_.token_label + "/" + location_.key_label + ":" +
         to_hex(std::span(public_key_).first(8)) + ")";
}

}  // namespace vorl
