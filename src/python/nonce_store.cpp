// Python classes MemoryNonceStore and RedisNonceStore: stores an auditor can record its nonces in,
// shared by every auditor made with the same store.
#include <cmath>

#include "python/classes.hpp"
#include "python/gil.hpp"
#include "auditing/redis_nonce_store.hpp"
#include "auditing/shared_nonce_store.hpp"

namespace vorl::py {
namespace {

// converted_nonce converts a nonce argument, refusing a wrong length with ValueError.
bool converted_nonce(const Parameters<1>& p, const Arguments<1>& a, Nonce& out) {
  // The bytes conversion raises its own error for a wrong type; only a length other than 32
  // reaches copy_exact's refusal, so a 31- or 33-byte value ends in ValueError and false, which
  // tells the caller an exception is already set.
  std::vector<std::uint8_t> bytes;
  if (!convert_arguments(p, a, bytes)) return false;
  if (!copy_exact(bytes, out)) return raise_builtin(PyExc_ValueError, "Nonce must be exactly 32 bytes") != nullptr;
  return true;
}

// Store calls run without the interpreter lock: a server store waits on the network, and a shared
// store may be held meanwhile by an auditor that audits without it.
PyObject* contains_in(const NonceStore& store, const Nonce& nonce) {
  // The store's result carries either a value or an error; the error becomes a Python exception
  // through raise_error only after the lock is taken back.
  auto found = without_gil([&] { return store.contains(nonce); });
  if (!found) return raise_error(found.error());
  return to_python_bool(*found);
}

// ---------------------------------------------------------------------------------------------
// MemoryNonceStore

constexpr Parameters<0> kMemoryNew{"MemoryNonceStore.__new__", {}};

// The constructor takes no arguments, and each call makes a new, empty store.
PyObject* construct_memory(PyObject* args, PyObject* kwargs) {
  Arguments<0> a;
  if (!a.from_tuple(kMemoryNew, args, kwargs)) return nullptr;
  // The instance holds the store through a shared pointer, so an auditor given this object can
  // keep using the store after the Python object is gone.
  return wrap<MemoryNonceStoreClass>(std::make_shared<SharedNonceStore<vorl::MemoryNonceStore>>());
}

constexpr Parameters<1> kMemoryContains{"MemoryNonceStore.contains", {"nonce"}};

PyObject* memory_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kMemoryContains, args, nargs, kwnames)) return nullptr;
  // The shared borrow is held while the nonce is converted and looked up; an exclusive borrow
  // taken at the same time refuses this call.
  return with_shared<MemoryNonceStoreClass>(self, [&](std::shared_ptr<NonceStore>& store) -> PyObject* {
    Nonce nonce;
    if (!converted_nonce(kMemoryContains, a, nonce)) return nullptr;
    return contains_in(*store, nonce);
  });
}

// The text is fixed: a memory store has no settings to show.
PyObject* memory_repr(const std::shared_ptr<NonceStore>&) { return to_python("MemoryNonceStore(persistent=false)"); }

PyMethodDef kMemoryMethods[] = {
    method<memory_contains>("contains", "contains($self, nonce)\n--\n\nCheck if a nonce exists"),
    kEndMethods,
};

// The MemoryNonceStore class is built from this slot list on the first call to
// memory_nonce_store_type.
PyType_Slot kMemorySlots[] = {
    slot::doc("MemoryNonceStore()\n--\n\nIn-memory nonce store"),
    slot::constructor<construct_memory>(),
    slot::dealloc<MemoryNonceStoreClass>(),
    slot::methods(kMemoryMethods),
    slot::repr<MemoryNonceStoreClass, memory_repr>(),
    slot::kEnd,
};

// ---------------------------------------------------------------------------------------------
// RedisNonceStore

constexpr const char* kDefaultUrl = "redis://127.0.0.1:6379/0";
// The longest timeout accepted.
constexpr double kMaxTimeoutSeconds = 86400;

constexpr Parameters<3> kRedisNew{"RedisNonceStore.__new__", {"url", "prefix", "timeout"}, 0};

PyObject* construct_redis(PyObject* args, PyObject* kwargs) {
  Arguments<3> a;
  // Arguments the caller omits keep these defaults; only the ones given are converted over them.
  std::string url = kDefaultUrl;
  std::string prefix(RedisNonceStore::kDefaultPrefix);
  // The library's default duration is turned into seconds, the unit the Python argument uses.
  double timeout = std::chrono::duration<double>(RedisNonceStore::kDefaultTimeout).count();
  if (!a.from_tuple(kRedisNew, args, kwargs) || !convert_arguments(kRedisNew, a, url, prefix, timeout)) {
    return nullptr;
  }
  auto address = parse_redis_url(url);
  if (!address) return raise_builtin(PyExc_ValueError, "Invalid Redis URL: " + address.error());
  if (prefix.empty()) return raise_builtin(PyExc_ValueError, "The key prefix must not be empty");
  // The test is written negated so that NaN, which fails both comparisons, is refused too;
  // infinity fails the upper bound.
  if (!(timeout > 0 && timeout <= kMaxTimeoutSeconds)) {
    return raise_builtin(PyExc_ValueError, "Timeout must be a number of seconds greater than 0 and at most 86400");
  }
  // Rounding up keeps a small positive timeout from becoming zero: 0.0004 s gives 0.4 ms, which
  // becomes 1 ms, and 1.5 s gives 1500 ms. The cap of 86400 s keeps the product, 86,400,000 ms,
  // far within range.
  std::chrono::milliseconds limit(static_cast<std::int64_t>(std::ceil(timeout * 1000)));
  // The prefix is passed here before the next line moves it into the Python value, so this order
  // must stay.
  auto store = std::make_shared<SharedNonceStore<RedisNonceStore>>(std::move(*address), prefix, limit);
  // The prefix is kept beside the store only for repr.
  return wrap<RedisNonceStoreClass>(RedisStore{std::move(store), std::move(prefix)});
}

constexpr Parameters<1> kRedisContains{"RedisNonceStore.contains", {"nonce"}};

PyObject* redis_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kRedisContains, args, nargs, kwnames)) return nullptr;
  // Like memory_contains, but it reaches the store through the RedisStore pair.
  return with_shared<RedisNonceStoreClass>(self, [&](RedisStore& redis) -> PyObject* {
    Nonce nonce;
    if (!converted_nonce(kRedisContains, a, nonce)) return nullptr;
    return contains_in(*redis.store, nonce);
  });
}

// The store's count is widened to an unsigned 64-bit integer before it becomes a Python int.
PyObject* redis_count(RedisStore& redis) {
  auto counted = without_gil([&] { return redis.store->count(); });
  if (!counted) return raise_error(counted.error());
  return to_python(static_cast<std::uint64_t>(*counted));
}

// The result carries no value: only its error is read, and success returns None.
PyObject* redis_clear(RedisStore& redis) {
  if (auto cleared = without_gil([&] { return redis.store->clear(); }); !cleared) {
    return raise_error(cleared.error());
  }
  Py_RETURN_NONE;
}

// The store's count of removed nonces is returned as an unsigned 64-bit Python int.
PyObject* redis_cleanup_expired(RedisStore& redis) {
  auto removed = without_gil([&] { return redis.store->cleanup_expired(); });
  if (!removed) return raise_error(removed.error());
  return to_python(static_cast<std::uint64_t>(*removed));
}

// %R formats the prefix with Python's repr, so it appears quoted and escaped; a failed conversion
// returns null with its exception set.
PyObject* redis_repr(const RedisStore& redis) {
  Ref prefix = Ref::steal(to_python(redis.prefix));
  if (!prefix) return nullptr;
  return PyUnicode_FromFormat("RedisNonceStore(prefix=%R)", prefix.get());
}

// clear and cleanup_expired take an exclusive borrow, so they cannot run while another call holds
// this object, and calls on it are refused while they run.
PyMethodDef kRedisMethods[] = {
    method<redis_contains>("contains", "contains($self, nonce)\n--\n\nCheck if a nonce exists (EXISTS of its key)"),
    nullary<RedisNonceStoreClass, redis_count, "count">(
        "count($self)\n--\n\nCount the nonces under this store's prefix (a SCAN of the prefix)"),
    nullary<RedisNonceStoreClass, redis_clear, "clear", Access::Exclusive>(
        "clear($self)\n--\n\nDelete every nonce under this store's prefix; other keys are never touched"),
    nullary<RedisNonceStoreClass, redis_cleanup_expired, "cleanup_expired", Access::Exclusive>(
        "cleanup_expired($self)\n--\n\nReturn 0: Redis deletes each nonce itself when its time is up\n\n"
        "The call scans the prefix, which makes Redis free at once the expired keys it meets."),
    kEndMethods,
};

PyType_Slot kRedisSlots[] = {
    slot::doc(
        "RedisNonceStore(url='redis://127.0.0.1:6379/0', prefix='vorl:nonce:', timeout=1.0)\n--\n\n"
        "Nonce store on a Redis server, shared by every auditor that uses the same server and prefix\n\n"
        "Pass it to ProofAuditor.trusting(public_key, nonce_store=store): auditors in any number of threads, "
        "processes and machines then accept each proof exactly once. Each nonce is one key, prefix + its 64 hex "
        "characters, written with SET NX EX for as long as the proof can pass the auditor's time check: its "
        "ttl, its lead when dated ahead, and one second for the clock's whole seconds (a ttl above 10^15 s "
        "counts as 10^15 s). Redis deletes it afterwards.\n\n"
        "# Arguments\n"
        "url: redis://[[username]:password@]host[:port][/database] or "
        "unix:/path/to/socket[?db=N&password=P&username=U]\n"
        "prefix: The start of every key this store reads or writes (not empty)\n"
        "timeout: Seconds to wait for the connection and for each command\n\n"
        "# Connection\n"
        "The store connects on first use, not when it is made, and reconnects on the next call after the "
        "connection is lost. A call that cannot reach the server, or that the server refuses, records nothing "
        "and raises AuditorError \"Nonce store error: Storage backend error: ...\"; an audit refuses its proof "
        "with the same message. Each new connection first reads the server's maxmemory-policy and refuses "
        "every call unless it is noeviction: a server that evicts keys would forget nonces. Calls release the "
        "interpreter lock while they wait for Redis.\n\n"
        "# Raises\n"
        "ValueError: If the URL is invalid, the prefix empty, or the timeout not above 0 and at most 86400"),
    slot::constructor<construct_redis>(),
    slot::dealloc<RedisNonceStoreClass>(),
    slot::methods(kRedisMethods),
    slot::repr<RedisNonceStoreClass, redis_repr>(),
    slot::kEnd,
};

}  // namespace

// None leaves out untouched. Any other value must be one of the two store classes, whose store out
// then refers to, so every auditor built from the same object shares its nonces.
bool convert(PyObject* object, NonceStoreArg& out) {
  if (object == Py_None) return true;
  if (is_instance<MemoryNonceStoreClass>(object)) {
    Borrow borrow;
    // The borrow is taken only to check that no exclusive call, such as clear, holds the object,
    // and it ends with this block; on a conflict the borrow's own error is set.
    if (!borrow.shared(object_of<MemoryNonceStoreClass>(object)->borrow)) return false;
    out.store = value_of<MemoryNonceStoreClass>(object);
    return true;
  }
  if (is_instance<RedisNonceStoreClass>(object)) {
    Borrow borrow;
    if (!borrow.shared(object_of<RedisNonceStoreClass>(object)->borrow)) return false;
    out.store = value_of<RedisNonceStoreClass>(object).store;
    return true;
  }
  // The message names the argument's type by its qualified name, which can itself fail to be made.
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!qualname) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'MemoryNonceStore' or 'RedisNonceStore'",
               qualname.get());
  return false;
}

// The type is created from the slots on the first call and recorded, so forget_types releases it
// when the interpreter finalises.
PyTypeObject* memory_nonce_store_type() { return type_for<MemoryNonceStoreClass>(kMemorySlots); }

// Same as above, for the Redis store's class and its slots.
PyTypeObject* redis_nonce_store_type() { return type_for<RedisNonceStoreClass>(kRedisSlots); }

}  // namespace vorl::py
