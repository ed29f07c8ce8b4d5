#pragma once
// The daemon's own shortage of file descriptors (EMFILE: this process is at its limit; ENFILE:
// the system is). A check that cannot make a socket, or that fails while the process cannot open
// one, says nothing of its target: the dispatch gives OutOfDescriptors instead of a result, so
// that nothing is stored, alerted or measured for it. Any thread; a noted shortage is the
// calling thread's own.

#include <optional>
#include <stdexcept>
#include <string>

namespace zelkor {

// The error numbers of a descriptor the process could not get.
bool is_descriptor_shortage(int err);

// Raised by a check type where a socket of its own cannot be made for want of descriptors; the
// dispatch turns it into OutOfDescriptors. The message is the system's text for the error.
class DescriptorShortage : public std::runtime_error {
 public:
  explicit DescriptorShortage(int err);
};

// Raises DescriptorShortage when `err` is one; for the failed socket() or accept() of a check.
void raise_if_descriptor_shortage(int err);

// For a library's callback, which cannot raise: notes a shortage met on this thread, which the
// dispatch takes after the attempt (and clears before it).
void note_descriptor_shortage(int err);
std::optional<std::string> take_noted_descriptor_shortage();

// Whether the process could get a descriptor now: the system's text for the error when it
// could not for want of them, else nothing. One eventfd opened and closed.
std::optional<std::string> descriptor_shortage_now();

}  // namespace zelkor
