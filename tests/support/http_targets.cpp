/*
 * Runs the servers that HTTP tests talk to, one on cpp-httplib and one on bare sockets, each with
 * threads of its own. A request to the first is logged, then answered from a scripted reply for
 * its path or else from a fixed route; a mutex guards the log and the scripts, which the test and
 * the server threads share. The second accepts connections in a polling loop and gives each a
 * thread that runs the test's script. In both, an atomic stop flag cuts waits short, so it has to
 * be set before the threads are joined.
 */
#include "support/http_targets.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <stdexcept>

#include "support/process.h"

namespace zelkor::test {

namespace {

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // be, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sleeps up to `total`, waking early when the target stops.
void nap(std::chrono::milliseconds total, const std::atomic<bool>& stop) {
  // The flag is looked at about every 5 ms, so a long delay holds up the target's destruction only
  // briefly. A zero total returns without sleeping.
  auto until = std::chrono::steady_clock::now() + total;
  while (!stop.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// `mu` guards `scripts` and `log`; `stop` is atomic because naps and body providers read it
// without the lock.
struct HttpTarget::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::map<std::string, ScriptedReply> scripts;
  std::vector<RecordedRequest> log;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.host = req.get_header_value("Host");
    rec.body = req.body;
    // emplace keeps the entry already there, so of a header sent several times only the first
    // value is recorded.
    for (const auto& [k, v] : req.headers) rec.headers.emplace(lower(k), v);
    std::optional<ScriptedReply> scripted;
    {
      // The request is logged before any reply goes out, so a client that has its answer finds the
      // request in the log. The reply is copied so that the lock is free during the delay: other
      // requests go on, and script() may replace the entry meanwhile.
      std::lock_guard lock(mu);
      log.push_back(std::move(rec));
      auto it = scripts.find(req.path);
      if (it != scripts.end()) scripted = it->second;
    }
    // Scripts are tried first, so one set for "/healthy" replaces that fixed route.
    if (scripted) {
      nap(scripted->delay, stop);
      res.status = scripted->status;
      for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
      // set_content would add a Content-Type header, so the body is assigned directly when there
      // must be none.
      if (scripted->content_type.empty()) {
        res.body = scripted->body;
      } else {
        res.set_content(scripted->body, scripted->content_type);
      }
      return;
    }
    if (req.path == "/healthy") {
      res.set_content("Service healthy", "text/plain");
    } else if (req.path == "/slow") {
      nap(std::chrono::milliseconds(std::stol(req.get_param_value("ms"))), stop);
      res.set_content("Slow but fine", "text/plain");
    } else if (req.path.starts_with("/status/")) {
      // "/status/" is 8 characters long, so "/status/503" leaves "503".
      res.status = std::stoi(req.path.substr(8));
      res.set_content(std::to_string(res.status) + " " + reason(res.status), "text/plain");
    } else if (req.path == "/redirect") {
      res.status = std::stoi(req.get_param_value("code"));
      if (req.has_param("to")) res.set_header("Location", req.get_param_value("to"));
      res.set_content("Redirecting", "text/plain");
    } else if (req.path == "/big") {
      std::size_t bytes = std::stoul(req.get_param_value("bytes"));
      if (req.get_param_value("chunked") == "1") {
        // The provider runs after this function has returned, once per chunk, so the count of
        // bytes sent lives on the heap, owned by the lambda.
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("text/plain",
                                         [bytes, sent, this](std::size_t, httplib::DataSink& sink) {
                                           static const std::string chunk(64 * 1024, 'x');
                                           if (stop.load() || *sent >= bytes) {
                                             sink.done();
                                             return true;
                                           }
                                           // The last chunk is cut to what remains: 150000 bytes
                                           // go out as 65536, 65536 and 18928, and the next call
                                           // ends the body.
                                           std::size_t n = std::min(chunk.size(), bytes - *sent);
                                           *sent += n;
                                           return sink.write(chunk.data(), n);
                                         });
      } else {
        res.set_content(std::string(bytes, 'x'), "text/plain");
      }
    } else {
      res.status = 404;
      res.set_content("404 Not Found", "text/plain");
    }
  }
};

HttpTarget::HttpTarget(HttpTargetOptions options) : impl_(std::make_unique<Impl>()) {
  // With only one of the two files given, the target speaks plain HTTP.
  tls_ = !options.cert_file.empty() && !options.key_file.empty();
  if (tls_) {
    impl_->server =
        std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("HTTP target could not be set up");
  impl_->server->set_keep_alive_timeout(1);
  impl_->server->set_tcp_nodelay(true);  // no Nagle delay on replies over a kept-alive connection
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  impl_->server->Get(".*", handle);  // HEAD as well
  impl_->server->Post(".*", handle);
  impl_->server->Put(".*", handle);
  impl_->server->Patch(".*", handle);
  impl_->server->Delete(".*", handle);
  impl_->server->Options(".*", handle);
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HTTP target could not bind");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // httplib's stop() acts only on a running server, so the constructor returns only once the
  // destructor can end the thread.
  if (!wait_until([this] { return impl_->server->is_running(); }, std::chrono::seconds(10))) {
    throw std::runtime_error("HTTP target did not start");
  }
}

// The flag goes first, so that handlers in a nap or a chunked body finish; the join then waits for
// the listening thread before `impl_`, which it uses, is freed.
HttpTarget::~HttpTarget() {
  impl_->stop = true;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpTarget::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

void HttpTarget::script(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = std::move(reply);
}

std::vector<RecordedRequest> HttpTarget::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// Paths are compared without the query, so "/slow?ms=5" counts for "/slow".
std::size_t HttpTarget::count(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->log) n += r.path == path ? 1 : 0;
  return n;
}

void HttpTarget::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// --- RawTarget ---

RawTarget::RawTarget(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still 0, so the kernel picks a free one, which getsockname reads back
  // below. On failure the socket is closed here, since no destructor runs after a constructor
  // throws.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("raw target could not listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawTarget::~RawTarget() {
  stop_ = true;
  // Once the acceptor has ended, no worker can be added, so the list taken below is complete. The
  // listener is closed last, when nothing polls it any more.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
}

std::string RawTarget::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RawTarget::accept_loop() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop see the stop flag when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      // The worker closes the socket after the script returns, so a script must not close it
      // itself.
      script_(fd, stop_);
      ::close(fd);
    });
  }
}

void RawTarget::read_request_head(int fd, const std::atomic<bool>& stop) {
  std::string seen;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!stop.load() && std::chrono::steady_clock::now() < until &&
         seen.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    // Everything read is kept, so a blank line split between two reads is still found.
    seen.append(buf, static_cast<std::size_t>(n));
  }
}

RawTarget::Script RawTarget::reply_with(std::string text) {
  return [text = std::move(text)](int fd, const std::atomic<bool>& stop) {
    read_request_head(fd, stop);
    send_all(fd, text);
  };
}

bool RawTarget::send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // send may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // vanished peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawTarget::drip(int fd, std::string_view text, std::chrono::milliseconds interval,
                     const std::atomic<bool>& stop) {
  // The pause follows the last byte too: 3 bytes at 1 s take about 3 s.
  for (char c : text) {
    if (stop.load() || !send_all(fd, std::string_view(&c, 1))) return;
    nap(interval, stop);
  }
}

}  // namespace zelkor::test
