#include "auditing/redis_nonce_store.hpp"

#include <hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <unordered_set>
#include <utility>

#include "records/fault.hpp"
#include "records/hashing.hpp"

namespace vorl {
namespace {

std::unexpected<NonceStoreError> storage_error(std::string text) {
  return std::unexpected(NonceStoreError{NonceStoreErrorKind::StorageError, std::move(text)});
}

// PipeSignalsMuted keeps SIGPIPE away for one call. Writing to a connection the server has closed
// raises it, and its default action ends the process: a host that has not ignored it (Python has)
// must not die because Redis went away. A SIGPIPE raised while blocked is taken off the thread
// before the old mask returns.
class PipeSignalsMuted {
 public:
  PipeSignalsMuted() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    already_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }

  ~PipeSignalsMuted() {
    int saved_errno = errno;
    sigset_t pending;
    if (!already_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved_errno;
  }

  PipeSignalsMuted(const PipeSignalsMuted&) = delete;
  PipeSignalsMuted& operator=(const PipeSignalsMuted&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool already_pending_ = false;
};

// still_open tells whether an idle connection can carry a command: a server that closed it (it
// restarted, or dropped idle clients) has left an end of file to read, and bytes nobody asked for
// mean the connection is out of step. Found before sending, such a connection is replaced without
// any risk that the server ran the command.
bool still_open(int fd) {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

timeval to_timeval(std::chrono::milliseconds timeout) {
  auto count = timeout.count();
  return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>((count % 1000) * 1000)};
}

// reason says why hiredis gave up on a connection; error_number is errno as the failing call left it.
std::string reason(const redisContext& context, int error_number, std::chrono::milliseconds timeout) {
  std::string limit = std::to_string(timeout.count()) + " ms";
  if (context.err == REDIS_ERR_IO && (error_number == EAGAIN || error_number == EWOULDBLOCK)) {
    return "no answer within " + limit;
  }
  if (context.err == REDIS_ERR_IO && error_number == ETIMEDOUT) return "no connection within " + limit;
  if (context.err == REDIS_ERR_EOF) return "the server closed the connection";
  return context.errstr;
}

// glob_escaped makes text match only itself in a SCAN MATCH pattern.
std::string glob_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string_view text_of(const redisReply& reply) { return {reply.str, reply.len}; }

// evicting_policy tells whether a maxmemory-policy lets Redis delete keys to free memory. The
// volatile ones count: every nonce key carries an expiry.
bool evicting_policy(std::string_view policy) {
  constexpr std::array<std::string_view, 7> kEvicting{"allkeys-lru",     "allkeys-lfu",     "allkeys-random",
                                                      "volatile-lru",    "volatile-lfu",    "volatile-random",
                                                      "volatile-ttl"};
  return std::ranges::find(kEvicting, policy) != kEvicting.end();
}

// policy_from_config reads the policy from a CONFIG GET reply, an array of names and values; none
// when the server refused or does not know the parameter.
std::optional<std::string> policy_from_config(const redisReply& reply) {
  if (reply.type != REDIS_REPLY_ARRAY) return std::nullopt;
  for (std::size_t i = 0; i + 1 < reply.elements; i += 2) {
    const redisReply& name = *reply.element[i];
    const redisReply& value = *reply.element[i + 1];
    if (name.type == REDIS_REPLY_STRING && text_of(name) == "maxmemory-policy" && value.type == REDIS_REPLY_STRING) {
      return std::string(text_of(value));
    }
  }
  return std::nullopt;
}

// policy_from_info reads the policy from the maxmemory_policy line of an INFO memory reply.
std::optional<std::string> policy_from_info(const redisReply& reply) {
  if (reply.type != REDIS_REPLY_STRING) return std::nullopt;
  constexpr std::string_view kField = "maxmemory_policy:";
  std::string_view text = text_of(reply);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kField) && line.size() > kField.size()) return std::string(line.substr(kField.size()));
  }
  return std::nullopt;
}

// needs_login tells whether the server refused a command because the client has not logged in.
bool needs_login(const redisReply& reply) {
  return reply.type == REDIS_REPLY_ERROR && text_of(reply).starts_with("NOAUTH");
}

// answer_of describes a reply that told no policy: the server's error text, or what was missing.
std::string answer_of(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_ERROR) return std::string(text_of(reply));
  return "no maxmemory-policy in the reply";
}

}  // namespace

void RedisNonceStore::ContextFree::operator()(redisContext* context) const { redisFree(context); }

void RedisNonceStore::ReplyFree::operator()(redisReply* reply) const { freeReplyObject(reply); }

RedisNonceStore::RedisNonceStore(RedisAddress address, std::string prefix, std::chrono::milliseconds timeout)
    : address_(std::move(address)),
      prefix_(std::move(prefix)),
      match_pattern_(glob_escaped(prefix_) + "*"),
      timeout_(std::max(timeout, std::chrono::milliseconds(1))) {
  // Without a prefix, count and clear would reach every key of the database.
  if (prefix_.empty()) throw InternalFault("a Redis nonce store needs a key prefix");
}

RedisNonceStore::~RedisNonceStore() = default;

std::string RedisNonceStore::key_for(const Nonce& nonce) const { return prefix_ + to_hex(nonce); }

std::uint64_t RedisNonceStore::expiry_seconds(std::uint64_t ttl) { return std::min(ttl, kMaxTtlSeconds) + 1; }

std::expected<void, NonceStoreError> RedisNonceStore::check_and_insert(const Nonce& nonce, std::uint64_t ttl) {
  std::string key = key_for(nonce);
  std::string expiry = std::to_string(expiry_seconds(ttl));
  std::array<std::string_view, 6> arguments{"SET", key, "1", "NX", "EX", expiry};
  auto reply = command(arguments, "SET");
  if (!reply) return std::unexpected(reply.error());
  // NX: a nil reply means the key was already there, and nothing was written.
  if ((*reply)->type == REDIS_REPLY_NIL) {
    return std::unexpected(NonceStoreError{NonceStoreErrorKind::NonceReused, to_hex(nonce)});
  }
  if ((*reply)->type == REDIS_REPLY_STATUS && text_of(**reply) == "OK") return {};
  return storage_error("unexpected reply from Redis at " + address_.where() + " to SET");
}

std::expected<bool, NonceStoreError> RedisNonceStore::contains(const Nonce& nonce) const {
  std::string key = key_for(nonce);
  std::array<std::string_view, 2> arguments{"EXISTS", key};
  auto reply = command(arguments, "EXISTS");
  if (!reply) return std::unexpected(reply.error());
  if ((*reply)->type != REDIS_REPLY_INTEGER) {
    return storage_error("unexpected reply from Redis at " + address_.where() + " to EXISTS");
  }
  return (*reply)->integer != 0;
}

std::expected<void, NonceStoreError> RedisNonceStore::clear() {
  return scan([this](std::vector<std::string>& keys) -> std::expected<void, NonceStoreError> {
    std::vector<std::string_view> arguments{"DEL"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    auto deleted = command(arguments, "DEL");
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  });
}

std::expected<std::size_t, NonceStoreError> RedisNonceStore::count() const {
  // SCAN may return a key more than once, so keys are counted by name.
  std::unordered_set<std::string> seen;
  auto scanned = scan([&seen](std::vector<std::string>& keys) -> std::expected<void, NonceStoreError> {
    for (std::string& key : keys) seen.insert(std::move(key));
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  return seen.size();
}

std::expected<std::size_t, NonceStoreError> RedisNonceStore::cleanup_expired() {
  auto scanned = scan([](std::vector<std::string>&) -> std::expected<void, NonceStoreError> { return {}; });
  if (!scanned) return std::unexpected(scanned.error());
  return 0;
}

std::expected<void, NonceStoreError> RedisNonceStore::scan(
    const std::function<std::expected<void, NonceStoreError>(std::vector<std::string>&)>& on_keys) const {
  std::string cursor = "0";
  do {
    std::array<std::string_view, 6> arguments{"SCAN", cursor, "MATCH", match_pattern_, "COUNT", "1000"};
    auto reply = command(arguments, "SCAN");
    if (!reply) return std::unexpected(reply.error());
    const redisReply& page = **reply;
    if (page.type != REDIS_REPLY_ARRAY || page.elements != 2 || page.element[0]->type != REDIS_REPLY_STRING ||
        page.element[1]->type != REDIS_REPLY_ARRAY) {
      return storage_error("unexpected reply from Redis at " + address_.where() + " to SCAN");
    }
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < page.element[1]->elements; ++i) {
      const redisReply& key = *page.element[1]->element[i];
      if (key.type != REDIS_REPLY_STRING) {
        return storage_error("unexpected reply from Redis at " + address_.where() + " to SCAN");
      }
      keys.emplace_back(text_of(key));
    }
    cursor = std::string(text_of(*page.element[0]));
    if (!keys.empty()) {
      if (auto handled = on_keys(keys); !handled) return handled;
    }
  } while (cursor != "0");
  return {};
}

RedisNonceStore::Result RedisNonceStore::command(std::span<const std::string_view> arguments,
                                                 std::string_view what) const {
  PipeSignalsMuted muted;
  auto context = connection(what);
  if (!context) return std::unexpected(context.error());
  auto reply = send(**context, arguments, what);
  // A connection that failed mid-command may still deliver that reply later: never reuse it.
  if (!reply && (*context)->err != 0) context_.reset();
  return reply;
}

RedisNonceStore::Result RedisNonceStore::send(redisContext& context, std::span<const std::string_view> arguments,
                                              std::string_view what) const {
  auto reply = exchange(context, arguments, what);
  if (reply && (*reply)->type == REDIS_REPLY_ERROR) {
    return storage_error("Redis at " + address_.where() + " refused " + std::string(what) + ": " +
                         std::string(text_of(**reply)));
  }
  return reply;
}

RedisNonceStore::Result RedisNonceStore::exchange(redisContext& context, std::span<const std::string_view> arguments,
                                                  std::string_view what) const {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(arguments.size());
  lengths.reserve(arguments.size());
  for (std::string_view argument : arguments) {
    argv.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  errno = 0;
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(&context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  if (!reply) {
    int error_number = errno;
    return storage_error("lost the connection to Redis at " + address_.where() + " during " + std::string(what) +
                         ": " + reason(context, error_number, timeout_));
  }
  return reply;
}

std::expected<redisContext*, NonceStoreError> RedisNonceStore::connection(std::string_view what) const {
  // A forked child shares the parent's socket: it must talk to Redis on a connection of its own.
  if (context_ && (context_pid_ != getpid() || !still_open(context_->fd))) context_.reset();
  if (context_) return context_.get();

  timeval limit = to_timeval(timeout_);
  errno = 0;
  std::unique_ptr<redisContext, ContextFree> context(
      address_.socket_path.empty() ? redisConnectWithTimeout(address_.host.c_str(), address_.port, limit)
                                   : redisConnectUnixWithTimeout(address_.socket_path.c_str(), limit));
  int error_number = errno;
  std::string failed = "cannot connect to Redis at " + address_.where() + ": ";
  if (!context) return storage_error(failed + "out of memory");
  if (context->err != 0) return storage_error(failed + reason(*context, error_number, timeout_));
  if (redisSetTimeout(context.get(), limit) != REDIS_OK) return storage_error(failed + context->errstr);
  if (auto logged_in = log_in(*context); !logged_in) return std::unexpected(logged_in.error());
  if (auto kept = refuse_eviction(*context, what); !kept) return std::unexpected(kept.error());
  context_ = std::move(context);
  context_pid_ = getpid();
  return context_.get();
}

std::expected<void, NonceStoreError> RedisNonceStore::log_in(redisContext& context) const {
  if (!address_.password.empty()) {
    std::vector<std::string_view> arguments{"AUTH"};
    if (!address_.username.empty()) arguments.push_back(address_.username);
    arguments.push_back(address_.password);
    if (auto reply = send(context, arguments, "the login"); !reply) return std::unexpected(reply.error());
  }
  if (address_.database != 0) {
    std::string database = std::to_string(address_.database);
    std::array<std::string_view, 2> arguments{"SELECT", database};
    if (auto reply = send(context, arguments, "database " + database); !reply) return std::unexpected(reply.error());
  }
  return {};
}

std::expected<void, NonceStoreError> RedisNonceStore::refuse_eviction(redisContext& context, std::string_view what) const {
  auto policy = eviction_policy(context, what);
  if (!policy) return std::unexpected(policy.error());
  if (*policy == "noeviction") return {};
  std::string where = address_.where();
  if (evicting_policy(*policy)) {
    return storage_error("Redis at " + where + " evicts keys under memory pressure (maxmemory-policy " + *policy +
                         "), which would forget nonces and let replayed proofs pass; "
                         "set maxmemory-policy to noeviction");
  }
  return storage_error("Redis at " + where + " has maxmemory-policy " + *policy +
                       ", which may evict keys under memory pressure and so forget nonces and let replayed "
                       "proofs pass; set maxmemory-policy to noeviction");
}

std::expected<std::string, NonceStoreError> RedisNonceStore::eviction_policy(redisContext& context,
                                                                             std::string_view what) const {
  // A connection lost on the way is reported as such; a refusal of one command tries the other.
  std::array<std::string_view, 3> config_get{"CONFIG", "GET", "maxmemory-policy"};
  auto config = exchange(context, config_get, "CONFIG GET");
  if (!config) return std::unexpected(config.error());
  if (auto policy = policy_from_config(**config)) return *policy;
  if (needs_login(**config)) {
    return storage_error("Redis at " + address_.where() + " refused " + std::string(what) + ": " +
                         std::string(text_of(**config)));
  }

  std::array<std::string_view, 2> info_memory{"INFO", "memory"};
  auto info = exchange(context, info_memory, "INFO memory");
  if (!info) return std::unexpected(info.error());
  if (auto policy = policy_from_info(**info)) return *policy;

  return storage_error("cannot learn the maxmemory-policy of Redis at " + address_.where() + " (CONFIG GET: " +
                       answer_of(**config) + "; INFO memory: " + answer_of(**info) +
                       "), and a policy that evicts keys would forget nonces and let replayed proofs pass; "
                       "set maxmemory-policy to noeviction and allow this client CONFIG GET or INFO");
}

}  // namespace vorl
