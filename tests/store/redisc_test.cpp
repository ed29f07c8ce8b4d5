/*
 * Runs RedisClusterWrapper against a real redis-server, a real cluster and scripted sockets, and
 * checks parse_moved on its own. With a scripted peer a test looks at two sides: what the call
 * returned or threw, and which commands and connections the peer saw. The peer notes a command
 * before it sends the reply, so a client that has its answer finds the command already listed.
 * Scripts run on the peer's own thread and capture test locals by reference, so whatever a script
 * names is declared before the peer that runs it and outlives it.
 */
#include "store/redisc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/handles.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// A tiny Redis speaking RESP on a loopback port, for replies a real server or cluster cannot be
// made to give. The script turns each received command into raw reply bytes; an empty script
// never answers.
class FakeRedis {
 public:
  using Script = std::function<std::string(const std::vector<std::string>&)>;

  // The socket is already listening when the constructor returns, so a client may connect at once:
  // the kernel queues the connection until run() accepts it. A failure to bind throws before the
  // thread exists, so there is nothing to join then.
  explicit FakeRedis(Script script = {}) : script_(std::move(script)) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0 here, which asks the kernel for a free one, so several fakes can live side
    // by side.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 16) != 0) {
      throw std::runtime_error("fake redis: cannot listen");
    }
    // bind does not report the port the kernel chose; getsockname writes it into addr, in network
    // byte order.
    socklen_t len = sizeof addr;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  // The join has to finish before the members go, because run() uses the script, the listening
  // socket and the command list up to its last round.
  ~FakeRedis() {
    stop_ = true;
    thread_.join();  // the loop wakes every 20 ms
  }

  int port() const { return port_; }
  int connections() const { return connections_; }
  // Returns a copy made under the lock, since the serving thread may append while a test is still
  // comparing.
  std::vector<std::vector<std::string>> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  // buf holds the bytes that do not yet make a whole command: one read may end in the middle of a
  // command or bring several.
  struct Client {
    UniqueFd fd;
    std::string buf;
  };

  // One complete RESP array of bulk strings from the front of buf, or nothing yet.
  static std::optional<std::vector<std::string>> take_command(std::string& buf) {
    // pos only moves a cursor. buf is cut at the very end, so a command that is still incomplete
    // leaves it untouched and is parsed again from its start when more bytes have come.
    std::size_t pos = 0;
    auto line = [&]() -> std::optional<std::string> {
      auto end = buf.find("\r\n", pos);
      if (end == std::string::npos) return std::nullopt;
      std::string l = buf.substr(pos, end - pos);
      pos = end + 2;
      return l;
    };
    auto head = line();
    // Anything but an array header gives nothing and stays in buf, so a client that sent plain
    // inline commands would get no reply.
    if (!head || head->empty() || (*head)[0] != '*') return std::nullopt;
    int n = std::stoi(head->substr(1));
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) {
      auto l = line();
      if (!l) return std::nullopt;
      // Arguments are taken by their declared length, not by line ends, so they may contain CR LF
      // themselves. For "$3\r\nGET\r\n" the length is 3 and 5 bytes must be there, the last two
      // being the closing CR LF.
      std::size_t len = std::stoul(l->substr(1));
      if (buf.size() < pos + len + 2) return std::nullopt;
      args.push_back(buf.substr(pos, len));
      pos += len + 2;
    }
    buf.erase(0, pos);
    return args;
  }

  // One thread serves the listener and all clients in turn, so the script is not called twice at
  // the same time within one fake.
  void run() {
    std::vector<Client> clients;
    while (!stop_) {
      // Built anew each round: entry 0 is the listener and entry i belongs to clients[i - 1].
      std::vector<pollfd> fds = {{listen_.get(), POLLIN, 0}};
      for (auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
      // A timeout or an interrupted poll goes back to the loop condition, which is where stop_
      // gets noticed.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept(listen_.get(), nullptr, nullptr);
        if (fd >= 0) {
          clients.push_back({UniqueFd(fd), {}});
          ++connections_;
        }
      }
      // The bound is the size of fds, not of clients: a client accepted just above has no entry
      // yet and is read in the next round.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        // A hang-up is let through to read, which then returns 0 and leads to the client being
        // dropped.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        auto& c = clients[i - 1];
        char chunk[4096];
        ssize_t n = ::read(c.fd.get(), chunk, sizeof chunk);
        if (n <= 0) {
          // Only the descriptor is closed here. Erasing the client at once would shift the later
          // ones and break the pairing of fds[i] with clients[i - 1].
          c.fd.reset();
          continue;
        }
        c.buf.append(chunk, static_cast<std::size_t>(n));
        // Loops because one read can hold several commands; they are answered in the order they
        // arrived.
        while (auto cmd = take_command(c.buf)) {
          {
            // The lock covers the append alone and is released before the script runs, so a slow
            // script does not block commands().
            std::lock_guard lock(mu_);
            commands_.push_back(*cmd);
          }
          // Without a script the command is still recorded, which leaves the client connected and
          // waiting for a reply.
          if (!script_) continue;
          std::string reply = script_(*cmd);
          (void)!::write(c.fd.get(), reply.data(), reply.size());
        }
      }
      std::erase_if(clients, [](const Client& c) { return !c.fd; });
    }
  }

  Script script_;
  UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the serving thread counts while the test thread reads, without taking mu_.
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
  std::thread thread_;
};

// A RESP error is a minus sign, the text and CR LF; the client is expected to hand on the text
// without either.
std::string error_reply(const std::string& text) { return "-" + text + "\r\n"; }

// A port nothing listens on, held bound for the whole run so that no other test takes it.
int closed_port() {
  static const test::ClosedPort closed;
  return closed.port();
}

// What the first connection asks before anything else; a server that does not answer
// "cluster_enabled:1" is talked to exactly as before.
const std::vector<std::string> MODE_QUESTION = {"INFO", "cluster"};

// The accepted form is the word MOVED in capitals, one blank, a slot that is not examined, one
// blank, then host:port and the end of the text. The port is plain decimal digits up to 65535, so
// 06381 reads as 6381 while a sign, 65536 or a number too long for an integer is refused. A second
// colon, as in IPv6 addresses, also makes it no redirection.
TEST(ParseMoved, OnlyAnExactRedirectionCounts) {
  struct Case {
    const char* text;
    std::optional<RedisRedirect> want;
  } cases[] = {
      {"MOVED 3999 127.0.0.1:6381", RedisRedirect{"127.0.0.1", 6381}},
      {"MOVED 3999 redis-2.example:7000", RedisRedirect{"redis-2.example", 7000}},
      {"MOVED slot-not-examined 10.0.0.2:6379", RedisRedirect{"10.0.0.2", 6379}},
      {"MOVED 3999 127.0.0.1:06381", RedisRedirect{"127.0.0.1", 6381}},
      {"MOVED 3999 127.0.0.1:65535", RedisRedirect{"127.0.0.1", 65535}},
      {"MOVED 3999 :6381", RedisRedirect{"", 6381}},  // host left out: the current node's
      {"MOVED 3999 127.0.0.1", std::nullopt},
      {"MOVED 3999 ::1:6381", std::nullopt},
      {"MOVED 3999 [::1]:6381", std::nullopt},
      {"MOVED 3999 127.0.0.1:abc", std::nullopt},
      {"MOVED 3999 127.0.0.1:", std::nullopt},
      {"MOVED 3999 127.0.0.1:+6381", std::nullopt},
      {"MOVED 3999 127.0.0.1:-1", std::nullopt},
      {"MOVED 3999 127.0.0.1:65536", std::nullopt},
      {"MOVED 3999 127.0.0.1:99999999999999999999", std::nullopt},
      {"MOVED  3999 127.0.0.1:6381", std::nullopt},
      {"MOVED 3999 127.0.0.1:6381 ", std::nullopt},
      {" MOVED 3999 127.0.0.1:6381", std::nullopt},
      {"MOVED\t3999 127.0.0.1:6381", std::nullopt},
      {"MOVED 3999", std::nullopt},
      {"MOVED 3999 127.0.0.1:6381 extra", std::nullopt},
      {"moved 3999 127.0.0.1:6381", std::nullopt},
      {"ASK 3999 127.0.0.1:6381", std::nullopt},
      {"WRONGTYPE Operation against a key holding the wrong kind of value", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_moved(c.text);
    // An ASSERT, so that a mismatch ends the test here: below, a set got then means that want is
    // set too and may be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->host);
      EXPECT_EQ(got->port, c.want->port);
    }
  }
}

// googletest builds a new fixture for each test, so every one starts with an empty server and an
// unused wrapper. server has to be declared before conn, whose initializer reads the port.
class RedisClusterWrapperTest : public ::testing::Test {
 protected:
  test::RedisServer server;
  RedisClusterWrapper conn{{.host = "127.0.0.1", .port = server.port()}};
};

TEST_F(RedisClusterWrapperTest, CommandsAgainstARealServer) {
  // The lengths are spelled out because a string built from the literal alone would end at the
  // NUL. The CR LF inside the value would cut it short in a client that read replies by line
  // instead of by length.
  const std::string key("bin\0key\xff", 8);
  const std::string value("v\0\r\n\xfe", 5);
  EXPECT_FALSE(conn.get(key).has_value());
  EXPECT_EQ(conn.exists(key), 0);
  EXPECT_TRUE(conn.set(key, value));
  EXPECT_EQ(conn.get(key), value);
  // Read around the wrapper: a change made by set and undone by get would pass the line above but
  // not this one.
  EXPECT_EQ(server.raw_get(key), value);
  EXPECT_EQ(conn.exists(key), 1);
  EXPECT_TRUE(conn.set("p:a", ""));
  EXPECT_EQ(conn.get("p:a"), "");
  EXPECT_TRUE(conn.set("p:b", "x"));
  auto keys = conn.keys("p:*");
  // KEYS promises no order, so the names are sorted before they are compared.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"p:a", "p:b"}));
  EXPECT_TRUE(conn.keys("none:*").empty());
  EXPECT_EQ(conn.del(key), 1);
  EXPECT_EQ(conn.del(key), 0);

  // HSET answers with the number of fields it created: 1 for each new one and 0 when f1 is
  // overwritten.
  EXPECT_EQ(conn.hset("h", "f1", "one"), 1);
  EXPECT_EQ(conn.hset("h", "f2", std::string("t\0o", 3)), 1);
  EXPECT_EQ(conn.hset("h", "f1", "uno"), 0);
  EXPECT_EQ(conn.hget("h", "f1"), "uno");
  EXPECT_FALSE(conn.hget("h", "missing").has_value());
  EXPECT_EQ(conn.hgetall("h"), (std::vector<std::pair<std::string, std::string>>{
                                   {"f1", "uno"}, {"f2", std::string("t\0o", 3)}}));

  // A missing counter starts at 0, so the results run 1, then 11, 10 and -5; the last shows that a
  // negative reply is read with its sign.
  EXPECT_EQ(conn.incr("n"), 1);
  EXPECT_EQ(conn.incrby("n", 10), 11);
  EXPECT_EQ(conn.decr("n"), 10);
  EXPECT_EQ(conn.decrby("n", 15), -5);
  EXPECT_EQ(conn.expire("n", 100), 1);
  EXPECT_EQ(conn.expire("missing", 100), 0);
  // TTL is -1 for a key without an expiry, so a positive answer proves that expire took effect.
  EXPECT_GT(server.command({"TTL", "n"}).integer, 0);
  EXPECT_DOUBLE_EQ(conn.incrfloat("f", 1.5), 1.5);
  EXPECT_DOUBLE_EQ(conn.decrfloat("f", 0.25), 1.25);
  // 1.25 + 0.1 has no exact binary form; EXPECT_DOUBLE_EQ allows a few units in the last place.
  EXPECT_DOUBLE_EQ(conn.incrfloat("f", 0.1), 1.35);
}

TEST_F(RedisClusterWrapperTest, ErrorRepliesCarryTheirTextAndKeepTheConnection) {
  server.command({"HSET", "h", "f", "v"});
  try {
    conn.get("h");
    // ADD_FAILURE records the failure without throwing, so the catch below cannot mistake it for
    // the expected error.
    ADD_FAILURE() << "no error";
  } catch (const RedisReplyError& e) {
    EXPECT_STREQ(e.what(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  }
  EXPECT_THROW(conn.incr("h"), RedisReplyError);
  EXPECT_EQ(conn.current_port(), server.port());
  EXPECT_TRUE(conn.set("k", "v"));
  EXPECT_EQ(
      server.command({"INFO", "clients"}).str.find("connected_clients:2") != std::string::npos,
      true);  // ours and the helper's: still the one connection of ours
}

TEST_F(RedisClusterWrapperTest, ReconnectsAfterARestart) {
  ASSERT_TRUE(conn.set("k", "v"));
  server.stop();
  EXPECT_THROW(conn.get("k"), RedisConnectionError);
  // Repeated to show that a failed call leaves the wrapper in a state where the next one fails in
  // the same way, and where a later one can still connect.
  EXPECT_THROW(conn.get("k"), RedisConnectionError);
  server.start();
  EXPECT_FALSE(conn.get("k").has_value());  // no persistence: the restarted server is empty
  EXPECT_TRUE(conn.set("k", "w"));

  // A restart while the connection sits idle is noticed before the next command is sent.
  server.stop();
  server.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past idle_check_after
  EXPECT_EQ(conn.exists("k"), 0);
}

TEST(RedisClusterWrapper, CreationNeverFailsAndTheFirstCommandConnects) {
  int port = closed_port();
  RedisClusterWrapper conn({.port = port});
  try {
    conn.get("k");
    ADD_FAILURE() << "no error";
  } catch (const RedisConnectionError& e) {
    // The options name no host, so the expected text also pins the default, 127.0.0.1. What
    // follows the prefix is the system's own wording and is left open.
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Redis connection to 127.0.0.1:" + std::to_string(port) + " failed: "))
        << e.what();
  }
}

TEST(RedisClusterWrapper, ACommandWithoutAnAnswerFailsWithinTheTimeLimit) {
  // This peer accepts and reads but does not reply, so connecting succeeds and it is the command's
  // time limit that has to end the wait.
  FakeRedis silent;
  RedisClusterWrapper conn({.port = silent.port(), .command_timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(conn.get("k"), RedisConnectionError);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the call waited instead of failing at once, with 50 ms of slack for
  // the timer; the upper one is wide enough for a loaded machine.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(RedisClusterWrapper, AuthenticatesWithPasswordAndUser) {
  // --requirepass sets the password of the default user, while --user adds a second one that may
  // use all keys, channels and commands.
  test::RedisServer server(
      {"--requirepass", "s3cret", "--user", "alice", "on", ">pw", "~*", "&*", "+@all"});
  struct Case {
    const char* name;
    std::string username, password;
    std::string error_prefix;  // empty: works
  } cases[] = {
      {"password", "", "s3cret", ""},
      {"user and password", "alice", "pw", ""},
      {"wrong password", "", "nope", "WRONGPASS"},
      {"wrong user", "bob", "pw", "WRONGPASS"},
      {"none", "", "", "NOAUTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper for each case, because Redis ties a login to the connection. A refused login
    // shows at the first command, not at creation.
    RedisClusterWrapper conn(
        {.port = server.port(), .username = c.username, .password = c.password});
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(conn.set("k", "v"));
      EXPECT_EQ(conn.get("k"), "v");
    } else {
      try {
        conn.set("k", "v");
        ADD_FAILURE() << "no error";
      } catch (const RedisReplyError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(c.error_prefix)) << e.what();
        // The error text must not repeat the password. Searching for an empty string would succeed
        // at position 0, so the case without a password looks for a control byte instead.
        EXPECT_EQ(std::string(e.what()).find(c.password.empty() ? "\x01" : c.password),
                  std::string::npos);
      }
    }
  }
}

TEST(RedisClusterWrapper, FollowsMovedOnARealCluster) {
  test::RedisCluster cluster;
  // The wrapper is told of node 0 alone; the other two masters it has to learn from the cluster.
  RedisClusterWrapper conn({.port = cluster.port(0)});
  const auto on1 = cluster.key_on_node(1, "endpoint:one-");
  const auto on2 = cluster.key_on_node(2, "endpoint:two-");
  const auto on0 = cluster.key_on_node(0, "endpoint:zero-");

  ASSERT_TRUE(conn.set(on0, "zero"));
  EXPECT_EQ(conn.current_port(), cluster.port(0));

  ASSERT_TRUE(conn.set(on2, "two"));  // straight to node 2: the slot map says so
  EXPECT_EQ(conn.current_port(), cluster.port(2));
  EXPECT_EQ(cluster.node(2).raw_get(on2), "two");
  EXPECT_EQ(conn.get(on2), "two");
  EXPECT_EQ(conn.current_port(), cluster.port(2));

  // A key that does not exist still decides the node: the answer is empty, yet the current port
  // has moved to node 1.
  EXPECT_EQ(conn.get(on1), std::nullopt);
  EXPECT_EQ(conn.current_port(), cluster.port(1));
  EXPECT_EQ(conn.get(on0), "zero");
  EXPECT_EQ(conn.current_port(), cluster.port(0));
  EXPECT_EQ(conn.exists(on2), 1);
  EXPECT_EQ(conn.del(on2), 1);
  EXPECT_EQ(conn.current_port(), cluster.port(2));
  EXPECT_EQ(conn.connections_opened(), 3u);  // one per master, none dropped on the way
}

TEST(RedisClusterWrapper, RepliesThatAreNoRedirectionReachTheCallerUnchanged) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"ASK", "ASK 3999 127.0.0.1:{other}"},
      {"no colon", "MOVED 3999 127.0.0.1"},
      {"IPv6", "MOVED 3999 ::1:{other}"},
      {"port not a number", "MOVED 3999 127.0.0.1:port"},
      {"four words", "MOVED 3999 127.0.0.1:{other} x"},
      {"double blank", "MOVED  3999 127.0.0.1:{other}"},
      {"other error", "ERR unknown command"},
  };
  // Listens on the very port that the malformed replies name, so a client that followed one would
  // succeed and leave a command here.
  FakeRedis other([](const auto&) { return std::string("+OK\r\n"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    if (auto p = text.find("{other}"); p != std::string::npos) {
      text.replace(p, 7, std::to_string(other.port()));
    }
    // INFO gets the same error as everything else. That is no "cluster_enabled:1", so the wrapper
    // carries on as with a single server.
    FakeRedis first([&](const auto&) { return error_reply(text); });
    RedisClusterWrapper conn({.port = first.port()});
    try {
      conn.set("k", "v");
      ADD_FAILURE() << "no error";
    } catch (const RedisReplyError& e) {
      EXPECT_EQ(e.what(), text);
    }
    EXPECT_EQ(conn.current_port(), first.port());
    EXPECT_THROW(conn.get("k"), RedisReplyError);
    EXPECT_EQ(first.commands(), (std::vector<std::vector<std::string>>{
                                    MODE_QUESTION, {"SET", "k", "v"}, {"GET", "k"}}));
    EXPECT_EQ(first.connections(), 1);  // the same connection kept
  }
  EXPECT_TRUE(other.commands().empty());
}

// Outside cluster mode one redirection is followed for a command. The SET goes from first to
// second, whose own MOVED is thrown to the caller, and the wrapper remains at second without
// contacting third.
TEST(RedisClusterWrapper, ASecondRedirectionReachesTheCallerAndTheFirstStands) {
  FakeRedis third([](const auto&) { return std::string("+OK\r\n"); });
  FakeRedis second([&](const std::vector<std::string>& cmd) {
    if (cmd[0] == "GET") return std::string("$2\r\nhi\r\n");
    return error_reply("MOVED 12 127.0.0.1:" + std::to_string(third.port()));
  });
  FakeRedis first([&](const auto&) {
    return error_reply("MOVED 11 127.0.0.1:" + std::to_string(second.port()));
  });
  RedisClusterWrapper conn({.port = first.port()});
  try {
    conn.set("k", "v");
    ADD_FAILURE() << "no error";
  } catch (const RedisReplyError& e) {
    EXPECT_EQ(std::string(e.what()), "MOVED 12 127.0.0.1:" + std::to_string(third.port()));
  }
  EXPECT_EQ(conn.current_port(), second.port());
  EXPECT_EQ(conn.get("k"), "hi");  // the next command goes to the second node
  EXPECT_EQ(first.commands(),
            (std::vector<std::vector<std::string>>{MODE_QUESTION, {"SET", "k", "v"}}));
  // No INFO at the second node: the mode question goes to the first connection and is not repeated
  // after a redirection.
  EXPECT_EQ(second.commands(),
            (std::vector<std::vector<std::string>>{{"SET", "k", "v"}, {"GET", "k"}}));
  EXPECT_EQ(conn.current_port(), second.port());
  EXPECT_TRUE(third.commands().empty());
}

TEST(RedisClusterWrapper, TheRedirectedConnectionCarriesNoCredentials) {
  FakeRedis target([](const std::vector<std::string>& cmd) {
    return cmd[0] == "GET" ? std::string("$2\r\nhi\r\n") : std::string("+OK\r\n");
  });
  FakeRedis first([&](const std::vector<std::string>& cmd) {
    if (cmd[0] == "AUTH") return std::string("+OK\r\n");
    return error_reply("MOVED 7 127.0.0.1:" + std::to_string(target.port()));
  });
  RedisClusterWrapper conn({.port = first.port(), .username = "u", .password = "p"});
  EXPECT_EQ(conn.get("k"), "hi");
  // The INFO is answered with a MOVED as well, and target's list below shows that this one is not
  // followed.
  EXPECT_EQ(first.commands(), (std::vector<std::vector<std::string>>{
                                  {"AUTH", "u", "p"}, MODE_QUESTION, {"GET", "k"}}));
  EXPECT_EQ(target.commands(), (std::vector<std::vector<std::string>>{{"GET", "k"}}));
}

TEST(RedisClusterWrapper, ARedirectionToAnUnreachableNodeStands) {
  const int gone = closed_port();
  FakeRedis first(
      [&](const auto&) { return error_reply("MOVED 7 127.0.0.1:" + std::to_string(gone)); });
  RedisClusterWrapper conn({.port = first.port()});
  EXPECT_THROW(conn.get("k"), RedisConnectionError);
  // The new address is adopted before it is known to answer. The second get therefore tries the
  // dead port again instead of falling back, which is why first has seen one GET.
  EXPECT_EQ(conn.current_port(), gone);
  EXPECT_THROW(conn.get("k"), RedisConnectionError);
  EXPECT_EQ(first.commands(), (std::vector<std::vector<std::string>>{MODE_QUESTION, {"GET", "k"}}));
}

TEST(RedisClusterWrapper, AMovedWithoutHostStaysOnTheCurrentHost) {
  FakeRedis target([](const auto&) { return std::string("+OK\r\n"); });
  FakeRedis first(
      [&](const auto&) { return error_reply("MOVED 7 :" + std::to_string(target.port())); });
  RedisClusterWrapper conn({.port = first.port()});
  EXPECT_TRUE(conn.set("k", "v"));
  EXPECT_EQ(conn.current_host(), "127.0.0.1");
  EXPECT_EQ(conn.current_port(), target.port());
}

// A cluster node that owns every slot yet sends every command elsewhere: to itself, for ever.
TEST(RedisClusterWrapper, RedirectionsOnAClusterAreBounded) {
  for (std::string kind : {"MOVED", "ASK"}) {
    SCOPED_TRACE(kind);
    // The script needs the node's port, which exists only once the node is built. It is set before
    // the wrapper sends its first command, so the script does not answer with 0.
    std::atomic<int> self{0};
    FakeRedis node([&](const std::vector<std::string>& cmd) -> std::string {
      const std::string port = std::to_string(self.load());
      // The 30 bytes are "# Cluster" and "cluster_enabled:1", 9 and 17 long, each with its CR LF.
      if (cmd[0] == "INFO") return "$30\r\n# Cluster\r\ncluster_enabled:1\r\n\r\n";
      // A slot map with a single range, 0 to 16383, served by this node.
      if (cmd[0] == "CLUSTER") {
        return "*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:" + port + "\r\n";
      }
      if (cmd[0] == "ASKING") return "+OK\r\n";
      return error_reply(kind + " 866 127.0.0.1:" + port);
    });
    self = node.port();
    RedisClusterWrapper conn({.port = node.port()});
    try {
      conn.get("k");
      ADD_FAILURE() << "no error";
    } catch (const RedisReplyError& e) {
      EXPECT_EQ(e.what(), kind + " 866 127.0.0.1:" + std::to_string(node.port()));
    }
    EXPECT_TRUE(conn.cluster_mode());
    auto commands = node.commands();
    auto gets = std::count_if(commands.begin(), commands.end(),
                              [](const auto& cmd) { return cmd[0] == "GET"; });
    // At least 2 GETs prove that a redirection was followed, at most 10 that following ends; the
    // last reply then reaches the caller as the error. One connection is enough, as the address is
    // that of the node already in use.
    EXPECT_GE(gets, 2);
    EXPECT_LE(gets, 10);
    EXPECT_EQ(node.connections(), 1);
  }
}

}  // namespace
}  // namespace zelkor
