// RedisAddress: where a Redis server listens and how to log in to it, read from a URL.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorl {

// RedisAddress is a TCP host and port or a UNIX socket path, with the login and database to use.
struct RedisAddress {
  std::string host;          // host name or address (IPv6 without brackets); empty for a UNIX socket
  std::uint16_t port = 6379;
  std::string socket_path;   // absolute path of a UNIX socket; empty for TCP
  std::string username;      // empty: the server's default user
  std::string password;      // empty: no login
  std::uint32_t database = 0;

  // where names the server in messages, without the login: "host:port", "[::1]:port" or "unix:/path".
  std::string where() const;

  bool operator==(const RedisAddress&) const = default;
};

// parse_redis_url reads one of
//   redis://[[username]:password@]host[:port][/database]
//   unix:/path/to/socket[?db=N&password=P&username=U]   (also unix:///path)
// where the user name, password and socket path may carry %XX escapes. On failure the text says
// what is wrong without repeating the URL, which may hold a password.
std::expected<RedisAddress, std::string> parse_redis_url(std::string_view url);

}  // namespace vorl
