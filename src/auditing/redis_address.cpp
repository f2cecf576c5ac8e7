/*
 * Reads a Redis URL into a RedisAddress and formats an address back for messages. parse_redis_url
 * matches the scheme without regard to case and hands the rest to parse_tcp or parse_unix. These
 * split the text into login, host and port, path and query, percent-decode the parts that may be
 * escaped, and read numbers through decimal. Every helper fills the one address being built and
 * returns the first problem as error text, so parsing stops at the first failure and no partial
 * address escapes.
 */
#include "auditing/redis_address.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace vorl {
namespace {

using Parsed = std::expected<RedisAddress, std::string>;

std::unexpected<std::string> invalid(std::string text) { return std::unexpected(std::move(text)); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// percent_decode turns each %XX into its byte; what names the part in the error text.
std::expected<std::string, std::string> percent_decode(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits need i + 2 < size, so a % in either of the last two places fails: in "ab%4"
    // (size 4, i 2), 4 < 4 is false.
    int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) return invalid("the " + std::string(what) + " has a % not followed by two hex digits");
    // Example: %2F gives 2 * 16 + 15 = 47. A %00 yields a zero byte here, which parse_unix refuses
    // in a socket path.
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits; the loop's ++i then steps past the second.
    i += 2;
  }
  return out;
}

// decimal reads an unsigned decimal number no greater than max; nothing else may follow it.
template <class T>
bool decimal(std::string_view text, T max, T& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  // from_chars into a u64 takes no sign or leading space, and a number too big for u64 reports an
  // error, so 99999999999999999999 is refused rather than wrapped before the max check.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return false;
  out = static_cast<T>(value);
  return true;
}

// The field is u32, but accepted databases stop at the largest signed 32-bit value, 2147483647.
constexpr std::uint32_t kMaxDatabase = std::numeric_limits<std::int32_t>::max();

std::expected<std::uint32_t, std::string> database_number(std::string_view text) {
  std::uint32_t database = 0;
  if (!decimal(text, kMaxDatabase, database)) return invalid("the database must be a number");
  return database;
}

// read_login fills the user name and password from "[username]:password".
std::expected<void, std::string> read_login(std::string_view userinfo, RedisAddress& address) {
  // The first colon splits the login, so a password may contain ':' while a user name can carry
  // one only as %3A.
  std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    return invalid("a login needs a password: write user:password@ or :password@ before the host");
  }
  auto username = percent_decode(userinfo.substr(0, colon), "user name");
  if (!username) return std::unexpected(username.error());
  auto password = percent_decode(userinfo.substr(colon + 1), "password");
  if (!password) return std::unexpected(password.error());
  // ":password@" is accepted with an empty user name and ":@" with both empty (no login), but
  // "user:@" is refused.
  if (password->empty() && !username->empty()) return invalid("a user name needs a password");
  address.username = std::move(*username);
  address.password = std::move(*password);
  return {};
}

// read_host_port reads "host[:port]" or "[ipv6][:port]".
std::expected<void, std::string> read_host_port(std::string_view text, RedisAddress& address) {
  std::string_view host = text;
  std::string_view port;
  // Brackets tell an IPv6 address, which has colons of its own, from host:port; they are dropped
  // here and where() adds them back.
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return invalid("an IPv6 address must end with ]");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return invalid("only :port may follow an IPv6 address");
    if (!rest.empty()) port = rest.substr(1);
    // For "[::1]:" rest is ":" and port stays empty, so without this the default 6379 would
    // silently be kept.
    if (rest == ":") return invalid("the port must be a number from 1 to 65535");
  } else if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Same rule as the bracketed case: "host:" names no port and is refused rather than taking
    // 6379.
    if (port.empty()) return invalid("the port must be a number from 1 to 65535");
  }
  if (host.empty()) return invalid("the URL names no host");
  // The host goes to the resolver as a C string: a NUL would cut it short and name another host.
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
    return invalid("the host must not contain spaces or control characters");
  }
  address.host = std::string(host);
  if (!port.empty()) {
    std::uint16_t number = 0;
    // Port 0 passes decimal but is refused; with no port at all, the default 6379 stays.
    if (!decimal<std::uint16_t>(port, 65535, number) || number == 0) {
      return invalid("the port must be a number from 1 to 65535");
    }
    address.port = number;
  }
  return {};
}

Parsed parse_tcp(std::string_view rest) {
  // The check covers the login too, so a ? or # in a password must be written %3F or %23.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return invalid("redis:// URLs take no parameters: put the database in the path and the login before the host");
  }
  RedisAddress address;
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // rfind makes the last @ end the login, so an @ in the password needs no escape; a '/' must be
  // %2F, since the authority already ended at the first slash.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (auto login = read_login(authority.substr(0, at), address); !login) return std::unexpected(login.error());
    authority = authority.substr(at + 1);
  }
  if (auto host = read_host_port(authority, address); !host) return std::unexpected(host.error());
  if (!path.empty()) {
    auto database = database_number(path);
    if (!database) return std::unexpected(database.error());
    address.database = *database;
  }
  return address;
}

// read_unix_parameter applies one key=value of a unix: URL's query.
std::expected<void, std::string> read_unix_parameter(std::string_view item, RedisAddress& address,
                                                 std::array<bool, 3>& seen) {
  std::size_t equals = item.find('=');
  std::string_view key = item.substr(0, equals);
  // A key with no '=' gets an empty value: db then fails as not a number, and password or username
  // is set empty.
  std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
  // seen has one flag per index (0 db, 1 password, 2 username), so a repeated key is an error
  // rather than overriding the first.
  int index = key == "db" ? 0 : key == "password" ? 1 : key == "username" ? 2 : -1;
  if (index < 0) return invalid("unknown URL parameter '" + std::string(key) + "' (known: db, password, username)");
  if (seen[index]) return invalid("the URL parameter '" + std::string(key) + "' is given twice");
  seen[index] = true;
  if (index == 0) {
    auto database = database_number(value);
    if (!database) return std::unexpected(database.error());
    address.database = *database;
    return {};
  }
  auto decoded = percent_decode(value, index == 1 ? "password" : "user name");
  if (!decoded) return std::unexpected(decoded.error());
  (index == 1 ? address.password : address.username) = std::move(*decoded);
  return {};
}

Parsed parse_unix(std::string_view rest) {
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (rest.find('#') != std::string_view::npos) return invalid("a unix: URL takes no fragment (#)");
  std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  if (path.empty()) return invalid("the URL names no socket path");
  if (!path.starts_with('/')) return invalid("the socket path must be absolute");
  RedisAddress address;
  auto decoded = percent_decode(path, "socket path");
  if (!decoded) return std::unexpected(decoded.error());
  // The path goes to the system as a C string, which would end at a zero byte.
  if (decoded->find('\0') != std::string::npos) return invalid("the socket path must not contain %00");
  address.socket_path = std::move(*decoded);
  std::array<bool, 3> seen{};
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty items from "&&" or a trailing '&' are skipped.
    if (item.empty()) continue;
    if (auto applied = read_unix_parameter(item, address, seen); !applied) return std::unexpected(applied.error());
  }
  // Checked after the whole query because username and password may come in either order.
  if (!address.username.empty() && address.password.empty()) return invalid("a user name needs a password");
  return address;
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string RedisAddress::where() const {
  if (!socket_path.empty()) return "unix:" + socket_path;
  // A host holding a colon is bracketed, the form read_host_port reads back: host ::1, port 6379
  // gives "[::1]:6379".
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::expected<RedisAddress, std::string> parse_redis_url(std::string_view url) {
  if (starts_with_scheme(url, "redis://")) return parse_tcp(url.substr(8));
  if (starts_with_scheme(url, "unix:")) return parse_unix(url.substr(5));
  if (starts_with_scheme(url, "rediss://")) return invalid("TLS connections (rediss://) are not supported");
  return invalid("the URL must start with redis:// or unix:");
}

}  // namespace vorl
