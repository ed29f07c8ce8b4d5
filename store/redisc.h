#pragma once
// RedisClusterWrapper: the Redis connection of one store. The first connect asks the server
// whether it runs in cluster mode. If not, it is one connection that follows a lone "MOVED" by
// switching to the node named for good (no credentials there). On a cluster it learns the slot
// map, keeps one connection per master (opened when first needed) and sends each command to the
// master of its key's hash slot, following MOVED and ASK and refreshing the map after MOVED or a
// failed connection. Every connect and every reply has a time limit. Blocking; one thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/hiredis_handles.h"

namespace zelkor {

struct RedisConnOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string username;  // empty: none
  std::string password;  // empty: no AUTH
  Seconds connect_timeout{3.0};
  Seconds command_timeout{5.0};  // for each reply
  // A connection left unused this long is checked for a close by the server before the next
  // command goes out on it. Busier connections are not: the check is a system call per command.
  Seconds idle_check_after{0.25};
  // On a cluster, learning the map also reaches every master within one connect time limit, so
  // that a map naming masters that never answer fails the first command at once instead of
  // each command waiting for them in turn. For a caller whose first command spans the masters
  // (the check store's listing, the tools); others open only the masters their keys need.
  bool reach_masters = false;
};

// The node that a redirection reply names; nothing for any other reply text. The reply must be
// exactly "MOVED <slot> <host>:<port>" (single blanks, one ":", a decimal port 0-65535).
struct RedisRedirect {
  std::string host;  // empty when the reply names no host: the current node's host then
  int port = 0;
};
std::optional<RedisRedirect> parse_moved(std::string_view reply_text);
// The same for "ASK <slot> <host>:<port>", the reply for a key of a slot being migrated.
std::optional<RedisRedirect> parse_ask(std::string_view reply_text);

// One GET of a batch: the stored bytes (nothing for a missing key), or the text of the error
// reply that the key's GET received.
struct RedisBatchReply {
  std::optional<std::string> value;
  std::optional<std::string> error;
};

// One command of a write batch: its words, as views of text the caller keeps for the call; the
// command's name first and its one key second (on a cluster the key picks the master).
struct RedisBatchCommand {
  std::array<std::string_view, 4> words{};
  std::size_t count = 0;
};

// The reply of one command of a write batch. `answered` is false when the connection failed before
// the reply came: when `sent`, the command may or may not have run; otherwise it never left. An
// answered command ran unless `error` holds the error reply's text (or that of a slot that no
// master serves).
struct RedisWriteReply {
  bool answered = false;
  bool sent = false;
  std::optional<std::string> error;  // an error reply, or why no reply came
  std::optional<std::string> text;   // a status or bulk string reply
  std::int64_t integer = 0;          // an integer reply
};

class RedisClusterWrapper {
 public:
  explicit RedisClusterWrapper(RedisConnOptions opts = {});

  // GET: the stored bytes, nothing for a missing key.
  std::optional<std::string> get(std::string_view key);
  // SET: true when the server answered OK.
  bool set(std::string_view key, std::string_view value);
  // SET key value NX: true when the key was set, false when it existed already.
  bool set_nx(std::string_view key, std::string_view value);
  // SET key value PX ms: true when the server answered OK.
  bool set_px(std::string_view key, std::string_view value, std::int64_t milliseconds);
  // GET of every key, replies in the keys' order, pipelined: a window of GETs per round trip, on
  // a cluster every master's window sent before any reply is read. An error reply belongs to its
  // key (a slot that no master serves too); a failed connection raises RedisConnectionError for
  // the whole batch.
  std::vector<RedisBatchReply> get_many(std::span<const std::string> keys);
  // Commands of one key each (SET, DEL, SADD, SREM, ...) pipelined as get_many sends its GETs,
  // replies in the commands' order. Redirections are followed one by one, as a lone command
  // follows them. A failed connection does not end the batch: on a cluster its commands are sent
  // once more after a fresh map, and those still without a reply come back unanswered, as do the
  // rest of a lone server's batch. So every write that the server confirmed is known, and only
  // commands that are safe to repeat belong in a batch.
  std::vector<RedisWriteReply> write_many(std::span<const RedisBatchCommand> commands);
  // DEL / EXISTS with one key: the integer reply.
  std::int64_t del(std::string_view key);
  std::int64_t exists(std::string_view key);
  // PTTL: the milliseconds left, -1 for a key without an expiry, -2 for a missing key.
  std::int64_t pttl(std::string_view key);
  // KEYS: the matching keys as bytes, in the reply's order. On a cluster every master is asked and
  // each name comes once, master by master in slot order; a master out of reach fails the whole
  // listing rather than leave its names out.
  std::vector<std::string> keys(std::string_view pattern);
  // PING to the server, or on a cluster to every master (the slot map learnt again once when
  // one cannot be reached): raises as any command does when one does not answer.
  void ping();
  std::optional<std::string> hget(std::string_view key, std::string_view field);
  // HGETALL: field/value pairs in the reply's order.
  std::vector<std::pair<std::string, std::string>> hgetall(std::string_view key);
  // HSET key field value: the number of fields added.
  std::int64_t hset(std::string_view key, std::string_view field, std::string_view value);
  std::int64_t incr(std::string_view key);
  std::int64_t incrby(std::string_view key, std::int64_t amount);
  std::int64_t decr(std::string_view key);
  std::int64_t decrby(std::string_view key, std::int64_t amount);
  // SADD / SREM key member: 1 when the set changed, 0 when not.
  std::int64_t sadd(std::string_view key, std::string_view member);
  std::int64_t srem(std::string_view key, std::string_view member);
  // SMEMBERS: the set's members as bytes, in the server's order.
  std::vector<std::string> smembers(std::string_view key);
  // RPUSH key value: the list's length afterwards.
  std::int64_t rpush(std::string_view key, std::string_view value);
  // LRANGE key start stop: the entries as bytes (negative indexes count from the end).
  std::vector<std::string> lrange(std::string_view key, std::int64_t start, std::int64_t stop);
  // LLEN key.
  std::int64_t llen(std::string_view key);
  // LREM key count value: the number of entries removed (the first `count` equal to value).
  std::int64_t lrem(std::string_view key, std::int64_t count, std::string_view value);
  // LTRIM key start stop.
  void ltrim(std::string_view key, std::int64_t start, std::int64_t stop);
  // EXPIRE key seconds: 1 when the time was set, 0 when the key does not exist.
  std::int64_t expire(std::string_view key, std::int64_t seconds);
  // Redis has no float counterparts of INCR/DECR: both send INCRBYFLOAT (decrfloat with the
  // amount negated) and return the new value.
  double incrfloat(std::string_view key, double amount);
  double decrfloat(std::string_view key, double amount);
  // EVAL of a script over one key with up to three more arguments, so that a read and the write it
  // decides run as one step on the server (on a cluster: on the key's master). An error reply
  // is raised.
  RedisWriteReply eval(std::string_view script, std::string_view key,
                       std::initializer_list<std::string_view> args = {});

  // Not in cluster mode: switches to the node a redirection names and returns true; false for
  // any other error.
  bool redis_exception_handler(const RedisReplyError& error);

  // The node that commands currently go to; on a cluster the node the last command went to.
  const std::string& current_host() const { return current_.host; }
  int current_port() const { return current_.port; }
  // True once the first connect found the server in cluster mode.
  bool cluster_mode() const { return mode_ == Mode::cluster; }
  // Connections opened so far, to every node together.
  std::uint64_t connections_opened() const { return opened_; }

 private:
  enum class Mode { unknown, single, cluster };
  // A cluster node: every node a slot map or a redirection named, masters and replicas.
  struct Node {
    std::string host;
    int port = 0;
    RedisContextPtr c;  // open only while it is a master (or while it is being asked)
    SteadyTime last_reply{};
  };

  using Args = std::span<const std::string_view>;
  // Sends the command, following one redirection (on a cluster: to the master of its key, the
  // second argument); error replies are raised.
  RedisReplyPtr _command(std::initializer_list<std::string_view> args) {
    return _command(Args(args.begin(), args.size()));
  }
  RedisReplyPtr _command(Args args) { return _command(args, args[1]); }
  RedisReplyPtr _command(Args args, std::string_view key);
  // Sends the command on the current connection (opening it first); error replies returned.
  RedisReplyPtr _execute(Args args);
  void _reconnect();
  [[noreturn]] void _connection_failed(const std::string& what);
  // A connection with both time limits set and AUTH sent when a password is given.
  RedisContextPtr _open(const RedisConnOptions& o);
  // Asks the server once whether it runs in cluster mode; on a cluster, loads the slot map and
  // reaches every master it names.
  void _detect_mode();
  // Opens a connection to every master and PINGs it, all within one connect time limit: a slot
  // map naming masters that never answer fails the first command in bounded time
  // (RedisConnectionError naming them), rather than each command waiting out every master.
  void _reach_masters();

  // Cluster mode.
  std::size_t _node_index(const std::string& host, int port);
  redisContext* _node_connection(std::size_t node);
  [[noreturn]] void _node_failed(std::size_t node, const std::string& what);
  // One command to one node, ASKING first when asked; error replies returned.
  RedisReplyPtr _send(std::size_t node, Args args, bool asking);
  // To the master of the key's slot, following a bounded number of MOVED and ASK; after a failed
  // connection one more try with a fresh map. Error replies are raised.
  RedisReplyPtr _cluster_command(Args args, std::string_view key);
  // CLUSTER SLOTS of `first`, else of the open connections, the seed and every node known, `last`
  // at the end; true when a map came. Connections to nodes that are no masters are closed.
  bool _refresh_slots(std::optional<std::size_t> first = {}, std::optional<std::size_t> last = {});
  bool _install_slots(std::size_t source, const redisReply* reply);
  std::vector<std::size_t> _masters() const;
  std::vector<std::string> _cluster_keys(std::string_view pattern);
  // A batch of commands, read (GETs) or written, with what becomes of each reply.
  struct Batch;
  // A lone server's batch: a window of commands per round trip; a redirection switches to the
  // node named and asks there once.
  void _single_batch(Batch& b);
  // A cluster batch: the commands grouped by their keys' masters, a window per master and
  // round, those of a failed connection once more after a fresh map, and the redirected ones one
  // by one at the end.
  void _cluster_batch(Batch& b);
  // The keys to ask, by the index of their master; keys of no master get their error here.
  std::vector<std::vector<std::size_t>> _group_by_master(Batch& b,
                                                         const std::vector<std::size_t>& todo,
                                                         bool& refreshed_for_unserved);
  void _send_by_master(Batch& b, const std::vector<std::vector<std::size_t>>& by_node);
  // The next window of node n's keys appended to its connection: how many (0 when the node
  // cannot be reached, its keys then failed or answered).
  std::size_t _append_window(Batch& b, std::size_t n, const std::vector<std::size_t>& list,
                             std::size_t& pos);
  void _read_window(Batch& b, std::size_t n, const std::vector<std::size_t>& list, std::size_t& pos,
                    std::size_t count);
  void _redo_one_by_one(Batch& b);

  RedisConnOptions opts_;     // as configured: every cluster node gets these credentials
  RedisConnOptions current_;  // the settings of `c`; after a switch the redirection's node
  RedisContextPtr c;
  SteadyTime last_reply_{};  // of the last command on `c`
  Mode mode_ = Mode::unknown;
  std::vector<Node> nodes_;          // cluster: the seed first
  std::vector<std::int16_t> slots_;  // cluster: slot -> index in nodes_, -1 when none serves it
  std::uint64_t opened_ = 0;
  std::shared_ptr<Clock> clock_ = system_clock();  // for the idle check
};

}  // namespace zelkor
