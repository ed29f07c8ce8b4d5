/*
 * Starts child processes with fork and exec and adds the helpers tests need around them: loopback
 * ports, temporary directories, file reading and bounded polling. A Subprocess builds its argument
 * and environment arrays, forks, feeds standard input and from then on is observed through wait(),
 * which collects the exit status once and keeps it. running(), stop() and the destructor rely on
 * that stored status. run_command and run_tool wrap a Subprocess for programs that run to their
 * end.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelkor::test {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads back its choice.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ClosedPort::ClosedPort() {
  // Without SO_REUSEADDR, so that no other socket may bind the port while this one holds it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a mutable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  auto p = file(name);
  // The name may contain directories: "a/b.txt" creates "a" first.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

namespace {
int open_or_null(const std::string& path, int flags) {
  int fd = ::open(path.empty() ? "/dev/null" : path.c_str(), flags, 0644);
  return fd;
}
}  // namespace

Subprocess::Subprocess(SpawnOptions opts) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Only the first '=' separates, so "A=b=c" has the key "A". Inherited entries that opts.env
    // sets are dropped here, so that no key appears twice.
    auto key = kv.substr(0, kv.find('='));
    bool drop = opts.env.contains(key);
    for (const auto& u : opts.unset_env) drop = drop || u == key;
    if (!drop) envs.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Pointers are taken only once envs is complete, since a growing vector would move its strings
  // and leave them dangling. Both arrays are built before the fork, so the child has no need to
  // allocate for them.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  // The pipe exists only when there is input; otherwise in_pipe[0] stays -1 and the child reads
  // /dev/null.
  if (!opts.stdin_data.empty() && ::pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The signal mask and ignored signals survive exec. Without this reset a child could inherit a
    // blocked SIGTERM, and stop() would have to wait out its grace period.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    if (in_pipe[0] >= 0) {
      ::dup2(in_pipe[0], 0);
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
    } else {
      int in = open_or_null("", O_RDONLY);
      ::dup2(in, 0);
    }
    // Each open has its own file offset, so one path given for both outputs would make them
    // overwrite each other; run_command therefore adds ".err" for the second.
    int out = open_or_null(opts.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
    int err = open_or_null(opts.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The outputs are already open, so relative output paths refer to the parent's directory, not
    // to cwd. As in a shell, 126 and 127 tell a failed setup from a failed exec, and _exit skips
    // the parent's exit handlers.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(126);
    ::execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (in_pipe[0] >= 0) {
    ::close(in_pipe[0]);
    // A write may take only part of the data, so the loop goes on from where it ended. Input
    // larger than the pipe's buffer holds the constructor here until the child reads; closing the
    // write end then gives the child its end of file.
    const char* p = opts.stdin_data.data();
    std::size_t left = opts.stdin_data.size();
    while (left > 0) {
      ssize_t n = ::write(in_pipe[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(in_pipe[1]);
  }
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) stop(std::chrono::seconds(3));
}

bool Subprocess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void Subprocess::signal(int sig) {
  // Once the status has been collected the kernel may reuse the pid, so nothing is sent any more.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls must answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit status 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The deadline is checked after waitpid, so a timeout of 0 still looks once; running() depends
    // on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Subprocess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  signal(SIGTERM);
  if (auto st = wait(grace)) return *st;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, but the child must still be reaped; -1 means that this took longer
  // than 10 s.
  return wait(std::chrono::seconds(10)).value_or(-1);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The predicate is tested before the clock, so it runs at least once and once more after the
    // last sleep. The time it takes itself is not bounded here.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool wait_until_stopped(pid_t pid, std::chrono::milliseconds timeout) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  return wait_until(
      [&] {
        // "PID (NAME) STATE ...": the state follows the last ')'.
        const std::string text = read_file(stat);
        // The name may itself hold ')': in "7 (a)b) T 1" the last one is at index 6 and the state
        // at 8. A process that is gone gives an empty text and so false.
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() &&
               (text[close + 2] == 'T' || text[close + 2] == 't');
      },
      timeout);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                const std::string& output_path) {
  Subprocess p({.argv = argv,
                .stdout_path = output_path,
                .stderr_path = output_path.empty() ? "" : output_path + ".err"});
  auto st = p.wait(timeout);
  // The comma discards the status from stop(), so a timeout gives -1 even if the process exits
  // normally on SIGTERM.
  if (!st) return p.stop(std::chrono::seconds(1)), -1;
  return *st;
}

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string build_binary(const std::string& name) {
  return std::string(ZELKOR_BINARY_DIR) + "/" + name;
}

ToolRun run_tool(const std::string& name, const std::vector<std::string>& args,
                 std::map<std::string, std::string> env, std::chrono::milliseconds timeout) {
  // Declared before the Subprocess so that it is destroyed after it: on a timeout the child is
  // still running when its output is read, and its destructor stops it before the directory is
  // removed.
  TempDir io(name + "-io");
  std::vector<std::string> argv{build_binary(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess p({.argv = argv,
                .env = std::move(env),
                .unset_env = {"DEBUG"},
                .cwd = io.path(),
                .stdout_path = io.file("out"),
                .stderr_path = io.file("err")});
  auto st = p.wait(timeout);
  return {st.value_or(-1), read_file(io.file("out")), read_file(io.file("err"))};
}

}  // namespace zelkor::test
