#pragma once
// Value codecs of the stores: a record value to the bytes that SET stores and back.
// The JSON serializer reads and writes the check store's JSON text (UTF-8). The default
// serializer is MessagePack, the state store's own encoding: byte strings as bin, text as str,
// integers as int, every floating-point number as float64, maps in their key order, so that
// every value of a state record comes back unchanged. Stateless; safe to share between threads.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/value.h"

namespace zelkor {

// A value that cannot be encoded, or stored bytes that cannot be decoded.
class SerializerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual std::string encode(const Value& v) const = 0;
  virtual Value decode(std::string_view bytes) const = 0;
};

std::shared_ptr<const Serializer> json_serializer();
std::shared_ptr<const Serializer> default_serializer();

}  // namespace zelkor
