/*
 * Tells descriptor shortages from other errors and reports them in three ways: thrown, noted per
 * thread until taken, or found by opening a descriptor on the spot.
 */
#include "checks/descriptors.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zelkor {

bool is_descriptor_shortage(int err) { return err == EMFILE || err == ENFILE; }

DescriptorShortage::DescriptorShortage(int err) : std::runtime_error(std::strerror(err)) {}

void raise_if_descriptor_shortage(int err) {
  if (is_descriptor_shortage(err)) throw DescriptorShortage(err);
}

namespace {
thread_local int noted = 0;
}  // namespace

void note_descriptor_shortage(int err) {
  if (is_descriptor_shortage(err)) noted = err;
}

std::optional<std::string> take_noted_descriptor_shortage() {
  // Taking clears the note, so one shortage is reported once; 0 stands for none.
  const int err = std::exchange(noted, 0);
  if (err == 0) return std::nullopt;
  return std::string(std::strerror(err));
}

std::optional<std::string> descriptor_shortage_now() {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Copied at once, since later calls may change errno.
  const int err = errno;
  if (!is_descriptor_shortage(err)) return std::nullopt;
  return std::string(std::strerror(err));
}

}  // namespace zelkor
