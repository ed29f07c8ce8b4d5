#pragma once
// Test support: HTTP and HTTPS targets on 127.0.0.1 for check and daemon tests. HttpTarget is a
// cpp-httplib server on a free port with fixed routes (healthy, slow, any status, redirecting,
// big bodies) and scripted replies that a test may change at any time, for every method the HTTP
// check sends; it records every request, its body included.
// RawTarget runs a script on the raw socket of every connection, for replies no real server
// sends (headers one byte a second, an endless body). Both stop within a bounded time when
// destroyed. Scripting and reading the request log are thread-safe.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace zelkor::test {

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given (Location, ...)
  std::string body;
  std::string content_type = "text/plain";  // empty: no Content-Type header
  std::chrono::milliseconds delay{0};       // before the reply is sent
};

struct RecordedRequest {
  std::string method;
  std::string path;                            // without the query
  std::string target;                          // path and query as requested
  std::string host;                            // the Host header
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;  // of POST, PUT, PATCH and DELETE (the methods the server reads one for)
};

struct HttpTargetOptions {
  // Both set: the target speaks HTTPS with this certificate chain and key.
  std::string cert_file;
  std::string key_file;
};

// Fixed routes:
//   /healthy                 200 "Service healthy"
//   /slow?ms=N               200 "Slow but fine" after N milliseconds
//   /status/N                status N, body "N <reason>" (e.g. "503 Service Unavailable")
//   /redirect?code=N&to=URL  status N with Location URL ("to" absent: no Location)
//   /big?bytes=N[&chunked=1] N bytes of "x", with a Content-Length or chunked
// Any other path answers from the scripted replies, or 404 "404 Not Found". Every method answers
// alike (HEAD without the body).
class HttpTarget {
 public:
  explicit HttpTarget(HttpTargetOptions options = {});
  ~HttpTarget();
  HttpTarget(const HttpTarget&) = delete;
  HttpTarget& operator=(const HttpTarget&) = delete;

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "http(s)://host:port" followed by the path.
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  // The reply for that path (without query) from now on.
  void script(const std::string& path, ScriptedReply reply);
  std::vector<RecordedRequest> requests() const;
  std::size_t count(const std::string& path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

// A plain TCP listener on 127.0.0.1; every accepted connection runs `script` on its own thread
// with the socket and a stop flag that turns true at destruction (scripts must heed it).
class RawTarget {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;
  explicit RawTarget(Script script);
  ~RawTarget();
  RawTarget(const RawTarget&) = delete;
  RawTarget& operator=(const RawTarget&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  std::size_t connections() const { return connections_.load(); }

  // Script helpers. Each returns early when the stop flag is set or the peer has gone.
  // Reads what the peer sent until the blank line ends the request head (or 2 s pass).
  static void read_request_head(int fd, const std::atomic<bool>& stop);
  // Sends the text one byte per interval.
  static void drip(int fd, std::string_view text, std::chrono::milliseconds interval,
                   const std::atomic<bool>& stop);
  // Sends the text at once; false when the peer has gone.
  static bool send_all(int fd, std::string_view text);
  // A script that replies with the text once the request head is in.
  static Script reply_with(std::string text);

 private:
  void accept_loop();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace zelkor::test
