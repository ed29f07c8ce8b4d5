#pragma once
// One move-only owner per C handle, so that every exit path (exceptions included) releases it.
// This header holds the owners of the C library's own handles. Those of libcurl, hiredis,
// OpenSSL and PCRE2 have a header each (curl_handles.h, hiredis_handles.h, ssl_handles.h,
// pcre2_handles.h), so a room includes only the libraries it links.

#include <netdb.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace zelkor {

// The deleter that releases a handle with the library's own `Free`: a unique_ptr<T, FreeWith<f>>
// owns a T* that f releases.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

using AddrinfoPtr = std::unique_ptr<addrinfo, FreeWith<freeaddrinfo>>;

// A file descriptor with one owner; closing twice is impossible because copying is.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace zelkor
