#pragma once
// Value codecs of the stores: a record value to the bytes that SET stores and back.
// The JSON serializer reads and writes the check store's JSON text (UTF-8). The default
// serializer is MessagePack, the state store's own encoding: byte strings as bin, text as str,
// integers as int, every floating-point number as float64, maps in their key order, so that
// every value of a state record comes back unchanged. Stateless; safe to share between threads.

#include <memory>
#include <optional>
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

// A map decoded but for the value of one member, whose stored bytes are kept as they came:
// `value` holds that member as null, `kept` its bytes. A reader that only carries that value
// through saves decoding it and writing it again.
struct PartlyDecoded {
  Value value;
  std::optional<std::string> kept;  // nothing: `value` is whole
};

class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual std::string encode(const Value& v) const = 0;
  virtual Value decode(std::string_view bytes) const = 0;
  // `decode`, but the value of map member `member` stays bytes where writing its decoded value
  // again would give those bytes back. Otherwise (and in this default) the value comes whole, as
  // `decode` gives it, errors included.
  virtual PartlyDecoded decode_but(std::string_view bytes, std::string_view /*member*/) const {
    return {decode(bytes), std::nullopt};
  }
  // `encode`, with the member's kept bytes in place of its value: the bytes that `encode` of the
  // whole decoded value would give.
  virtual std::string encode_with(const PartlyDecoded& v, std::string_view member) const;
};

std::shared_ptr<const Serializer> json_serializer();
std::shared_ptr<const Serializer> default_serializer();

}  // namespace zelkor
