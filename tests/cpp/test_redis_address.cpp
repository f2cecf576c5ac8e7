#include "auditing/redis_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorl {
namespace {

RedisAddress tcp(std::string host, std::uint16_t port, std::uint32_t database = 0, std::string username = "",
                 std::string password = "") {
  RedisAddress address;
  address.host = std::move(host);
  address.port = port;
  address.database = database;
  address.username = std::move(username);
  address.password = std::move(password);
  return address;
}

RedisAddress unix_socket(std::string path, std::uint32_t database = 0, std::string username = "",
                         std::string password = "") {
  RedisAddress address;
  address.host.clear();
  address.socket_path = std::move(path);
  address.database = database;
  address.username = std::move(username);
  address.password = std::move(password);
  return address;
}

TEST(RedisUrl, AcceptedForms) {
  struct Case {
    const char* url;
    RedisAddress expected;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6379/0", tcp("127.0.0.1", 6379)},
      {"redis://localhost", tcp("localhost", 6379)},
      {"redis://localhost/", tcp("localhost", 6379)},
      {"REDIS://cache.internal:7000/3", tcp("cache.internal", 7000, 3)},
      {"redis://:s3cret@127.0.0.1:6380/1", tcp("127.0.0.1", 6380, 1, "", "s3cret")},
      {"redis://auditor:pa%3Ass%40word@10.0.0.5/2", tcp("10.0.0.5", 6379, 2, "auditor", "pa:ss@word")},
      {"redis://:p@ss@host", tcp("host", 6379, 0, "", "p@ss")},  // the last @ ends the login
      {"redis://[::1]:6390/4", tcp("::1", 6390, 4)},
      {"redis://[::1]", tcp("::1", 6379)},
      {"unix:/tmp/redis.sock", unix_socket("/tmp/redis.sock")},
      {"unix:///tmp/redis.sock", unix_socket("/tmp/redis.sock")},
      {"unix:/run/my%20redis.sock?db=5", unix_socket("/run/my redis.sock", 5)},
      {"unix:/tmp/r.sock?password=pw%26x&db=2", unix_socket("/tmp/r.sock", 2, "", "pw&x")},
      {"unix:/tmp/r.sock?username=auditor&password=pw", unix_socket("/tmp/r.sock", 0, "auditor", "pw")},
  };
  for (const Case& c : cases) {
    auto parsed = parse_redis_url(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.url;
  }
}

TEST(RedisUrl, RefusedFormsSayWhyWithoutRepeatingThePassword) {
  struct Case {
    std::string_view url;
    const char* error;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", "the URL must start with redis:// or unix:"},
      {"redis://good\0evil"sv, "the host must not contain spaces or control characters"},
      {"redis://good evil:6379", "the host must not contain spaces or control characters"},
      {"http://127.0.0.1:6379", "the URL must start with redis:// or unix:"},
      {"127.0.0.1:6379", "the URL must start with redis:// or unix:"},
      {"rediss://:secret@host", "TLS connections (rediss://) are not supported"},
      {"redis://", "the URL names no host"},
      {"redis://:secret@:6379", "the URL names no host"},
      {"redis://host:0", "the port must be a number from 1 to 65535"},
      {"redis://host:65536", "the port must be a number from 1 to 65535"},
      {"redis://host:", "the port must be a number from 1 to 65535"},
      {"redis://host:63x9", "the port must be a number from 1 to 65535"},
      {"redis://[::1", "an IPv6 address must end with ]"},
      {"redis://[::1]x", "only :port may follow an IPv6 address"},
      {"redis://host/db1", "the database must be a number"},
      {"redis://host/-1", "the database must be a number"},
      {"redis://host/99999999999", "the database must be a number"},
      {"redis://host/0?password=secret", "redis:// URLs take no parameters: put the database in the path and "
                                         "the login before the host"},
      {"redis://secret@host", "a login needs a password: write user:password@ or :password@ before the host"},
      {"redis://user:@host", "a user name needs a password"},
      {"redis://:bad%zzsecret@host", "the password has a % not followed by two hex digits"},
      {"unix:", "the URL names no socket path"},
      {"unix:relative/redis.sock", "the socket path must be absolute"},
      {"unix:/tmp/r%00.sock", "the socket path must not contain %00"},
      {"unix:/tmp/r.sock?db=x", "the database must be a number"},
      {"unix:/tmp/r.sock?pass=secret", "unknown URL parameter 'pass' (known: db, password, username)"},
      {"unix:/tmp/r.sock?db=1&db=2", "the URL parameter 'db' is given twice"},
      {"unix:/tmp/r.sock?username=auditor", "a user name needs a password"},
      {"unix:/tmp/r.sock#x", "a unix: URL takes no fragment (#)"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_redis_url(c.url);
    ASSERT_FALSE(parsed) << c.url;
    EXPECT_EQ(parsed.error(), c.error) << c.url;
  }
}

TEST(RedisUrl, WhereNamesTheServerWithoutTheLogin) {
  EXPECT_EQ(parse_redis_url("redis://:secret@127.0.0.1:6380/1")->where(), "127.0.0.1:6380");
  EXPECT_EQ(parse_redis_url("redis://[::1]")->where(), "[::1]:6379");
  EXPECT_EQ(parse_redis_url("unix:/tmp/r.sock?password=secret")->where(), "unix:/tmp/r.sock");
}

}  // namespace
}  // namespace vorl
