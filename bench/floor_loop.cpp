// The floor of one check: what a check must do and nothing more, with the daemon's thread count,
// on the same targets and the same Redis. Per target: an HTTP GET with a fresh libcurl easy
// handle (so a fresh connection), or a TCP connect and close; then EXISTS, GET and SET of a
// record of the given size under the target's state key, one command at a time on the thread's
// own hiredis connection. No parsing, no records, no queues, no logging, no metrics, no alerts.
//
//   floor_loop [--rate CHECKS_PER_SECOND] TARGETS_FILE REDIS_PORT THREADS RECORD_BYTES KEY_PREFIX
//              [FEED_PATTERN [FEED_REDIS_PORT]]
//
// With --rate the checks start no faster than that many per second in all (check n not before
// n / rate seconds from the start; a thread that is early sleeps): the same work at another
// rate, to see what the rate alone does to the CPU a check costs.
//
// TARGETS_FILE has one target a line: "http URL" or "tcp HOST PORT". With FEED_PATTERN the
// targets come from Redis instead, as the daemon's do: one feeder thread sends KEYS FEED_PATTERN
// and then one GET per key, takes the "endpoint" text out of each value with a plain search and
// hands the target to the workers through a locked queue. Prints one JSON object: checks,
// failures, wall seconds, user and system CPU seconds (getrusage of the whole process, from
// before the threads start until they are all joined), and the feeder's seconds.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Target {
  bool http = false;
  std::string url;
  std::string host;
  int port = 0;
};

std::size_t keep(char* data, std::size_t size, std::size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

bool http_get(const std::string& url) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return false;
  std::string body;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  bool ok = curl_easy_perform(h) == CURLE_OK;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return ok && status == 200 && !body.empty();
}

bool tcp_connect(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool command_ok(redisContext* c, redisReply* r) {
  if (r == nullptr) {
    std::fprintf(stderr, "floor_loop: redis: %s\n", c->errstr);
    std::exit(1);
  }
  bool ok = r->type != REDIS_REPLY_ERROR;
  freeReplyObject(r);
  return ok;
}

// "http://..." or "tcp://HOST:PORT" as a target; nothing for anything else.
std::optional<Target> parse_endpoint(const std::string& value) {
  const std::string key = "\"endpoint\":\"";
  auto at = value.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  auto end = value.find('"', at);
  if (end == std::string::npos) return std::nullopt;
  std::string url = value.substr(at, end - at);
  Target t;
  if (url.rfind("http", 0) == 0) {
    t.http = true;
    t.url = std::move(url);
    return t;
  }
  auto host = url.find("://");
  auto colon = url.rfind(':');
  if (host == std::string::npos || colon == std::string::npos || colon < host + 3)
    return std::nullopt;
  t.host = url.substr(host + 3, colon - host - 3);
  t.port = std::atoi(url.c_str() + colon + 1);
  return t;
}

// The feeder's hand-over to the workers.
class Feed {
 public:
  void put(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(n);
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<std::size_t> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::size_t n = items_.front();
    items_.pop_front();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::size_t> items_;
  bool closed_ = false;
};

double seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  double rate = 0;
  if (argc >= 3 && std::string(argv[1]) == "--rate") {
    rate = std::atof(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 6 || argc > 8 || rate < 0) {
    std::fprintf(stderr,
                 "usage: floor_loop [--rate CHECKS_PER_SECOND] TARGETS_FILE REDIS_PORT THREADS "
                 "RECORD_BYTES KEY_PREFIX [FEED_PATTERN [FEED_REDIS_PORT]]\n");
    return 2;
  }
  const bool feed_mode = argc >= 7;
  std::vector<Target> targets;
  if (!feed_mode) {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      Target t;
      if (kind == "http") {
        t.http = true;
        words >> t.url;
      } else if (kind == "tcp") {
        words >> t.host >> t.port;
      } else {
        continue;
      }
      targets.push_back(std::move(t));
    }
  }
  const int redis_port = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  const std::string record(static_cast<std::size_t>(std::atol(argv[4])), 'x');
  const std::string prefix = argv[5];

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> failures{0};
  Feed feed;
  double feed_seconds = 0;

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  if (feed_mode) {
    // Every target is read before any worker may look at the vector, so it is sized up front:
    // the feeder fills slot n and then hands n over under the queue's lock.
    // The targets come from the check store, which may be a Redis of its own.
    redisContext* c = redisConnect("127.0.0.1", argc == 8 ? std::atoi(argv[7]) : redis_port);
    if (c == nullptr || c->err) {
      std::fprintf(stderr, "floor_loop: cannot connect to redis\n");
      return 1;
    }
    auto* keys = static_cast<redisReply*>(redisCommand(c, "KEYS %s", argv[6]));
    targets.resize(keys->elements);
    pool.emplace_back([&, c, keys] {
      for (std::size_t i = 0; i < keys->elements; ++i) {
        const redisReply* k = keys->element[i];
        auto* v = static_cast<redisReply*>(redisCommand(c, "GET %b", k->str, k->len));
        std::optional<Target> t;
        if (v != nullptr && v->type == REDIS_REPLY_STRING)
          t = parse_endpoint(std::string(v->str, v->len));
        if (v != nullptr) freeReplyObject(v);
        if (!t) {
          failures.fetch_add(1);
          continue;
        }
        targets[i] = std::move(*t);
        feed.put(i);
      }
      feed.close();
      feed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      freeReplyObject(keys);
      redisFree(c);
    });
  }
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      redisContext* c = redisConnect("127.0.0.1", redis_port);
      if (c == nullptr || c->err) {
        std::fprintf(stderr, "floor_loop: cannot connect to redis\n");
        std::exit(1);
      }
      for (;;) {
        std::size_t n = 0;
        if (feed_mode) {
          auto taken = feed.take();
          if (!taken) break;
          n = *taken;
        } else {
          n = next.fetch_add(1);
          if (n >= targets.size()) break;
        }
        if (rate > 0) {
          const auto slot = std::chrono::duration<double>(started.fetch_add(1) / rate);
          std::this_thread::sleep_until(
              t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(slot));
        }
        const Target& t = targets[n];
        bool ok = t.http ? http_get(t.url) : tcp_connect(t.host, t.port);
        const std::string key = prefix + std::to_string(n);
        ok &= command_ok(
            c, static_cast<redisReply*>(redisCommand(c, "EXISTS %b", key.data(), key.size())));
        ok &= command_ok(
            c, static_cast<redisReply*>(redisCommand(c, "GET %b", key.data(), key.size())));
        ok &= command_ok(
            c, static_cast<redisReply*>(redisCommand(c, "SET %b %b", key.data(), key.size(),
                                                     record.data(), record.size())));
        if (!ok) failures.fetch_add(1);
      }
      redisFree(c);
    });
  }
  for (auto& t : pool) t.join();
  const auto t1 = std::chrono::steady_clock::now();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  curl_global_cleanup();

  std::printf(
      "{\"checks\": %zu, \"failures\": %zu, \"wall\": %.6f, \"cpu_user\": %.6f, \"cpu_sys\": %.6f, "
      "\"feed_seconds\": %.6f}\n",
      targets.size(), failures.load(), std::chrono::duration<double>(t1 - t0).count(),
      seconds(after.ru_utime) - seconds(before.ru_utime),
      seconds(after.ru_stime) - seconds(before.ru_stime), feed_seconds);
  return failures.load() == 0 ? 0 : 1;
}
