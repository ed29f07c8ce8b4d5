#include "store/serializer.h"

#include <bit>
#include <cstdint>
#include <limits>

namespace zelkor {

namespace {

class JsonSerializer final : public Serializer {
 public:
  std::string encode(const Value& v) const override {
    try {
      return v.dump();
    } catch (const nlohmann::json::exception& e) {
      throw SerializerError(std::string("Value cannot be written as JSON: ") + e.what());
    }
  }

  Value decode(std::string_view bytes) const override {
    try {
      return Value::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {
      throw SerializerError(std::string("Stored value is not valid JSON: ") + e.what());
    }
  }
};

// Our own writer rather than nlohmann's: that one shrinks floats that fit into float32, and a
// time stored as float32 would not come back as the same double.
class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string& out) : out_(out) {}

  void write(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null:
        byte(0xc0);
        break;
      case Value::value_t::boolean:
        byte(v.get<bool>() ? 0xc3 : 0xc2);
        break;
      case Value::value_t::number_unsigned:
        write_unsigned(v.get<std::uint64_t>());
        break;
      case Value::value_t::number_integer:
        write_signed(v.get<std::int64_t>());
        break;
      case Value::value_t::number_float:
        byte(0xcb);
        be(std::bit_cast<std::uint64_t>(v.get<double>()), 8);
        break;
      case Value::value_t::string:
        write_string(v.get_ref<const std::string&>());
        break;
      case Value::value_t::binary:
        write_binary(v.get_binary());
        break;
      case Value::value_t::array:
        header(v.size(), 0x90, 16, 0xdc, 0xdd);
        for (const auto& e : v) write(e);
        break;
      case Value::value_t::object:
        header(v.size(), 0x80, 16, 0xde, 0xdf);
        for (const auto& [k, e] : v.items()) {
          write_string(k);
          write(e);
        }
        break;
      case Value::value_t::discarded:
        throw SerializerError("A discarded value cannot be stored");
    }
  }

 private:
  void byte(unsigned b) { out_.push_back(static_cast<char>(b)); }

  void be(std::uint64_t n, int len) {
    for (int i = len - 1; i >= 0; --i) byte(static_cast<unsigned>((n >> (8 * i)) & 0xff));
  }

  static void check_len(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      throw SerializerError("Value too large for MessagePack");
    }
  }

  // A container header: fix form below `fix_limit`, then 16-bit, then 32-bit lengths.
  void header(std::size_t n, unsigned fix, std::size_t fix_limit, unsigned c16, unsigned c32) {
    check_len(n);
    if (n < fix_limit) {
      byte(fix | static_cast<unsigned>(n));
    } else if (n <= 0xffff) {
      byte(c16);
      be(n, 2);
    } else {
      byte(c32);
      be(n, 4);
    }
  }

  void write_unsigned(std::uint64_t n) {
    if (n < 0x80) {
      byte(static_cast<unsigned>(n));
    } else if (n <= 0xff) {
      byte(0xcc);
      be(n, 1);
    } else if (n <= 0xffff) {
      byte(0xcd);
      be(n, 2);
    } else if (n <= 0xffffffff) {
      byte(0xce);
      be(n, 4);
    } else {
      byte(0xcf);
      be(n, 8);
    }
  }

  void write_signed(std::int64_t n) {
    if (n >= 0) return write_unsigned(static_cast<std::uint64_t>(n));
    auto u = static_cast<std::uint64_t>(n);
    if (n >= -32) {
      byte(static_cast<unsigned>(u & 0xff));
    } else if (n >= std::numeric_limits<std::int8_t>::min()) {
      byte(0xd0);
      be(u, 1);
    } else if (n >= std::numeric_limits<std::int16_t>::min()) {
      byte(0xd1);
      be(u, 2);
    } else if (n >= std::numeric_limits<std::int32_t>::min()) {
      byte(0xd2);
      be(u, 4);
    } else {
      byte(0xd3);
      be(u, 8);
    }
  }

  void write_string(const std::string& s) {
    check_len(s.size());
    if (s.size() < 32) {
      byte(0xa0 | static_cast<unsigned>(s.size()));
    } else if (s.size() <= 0xff) {
      byte(0xd9);
      be(s.size(), 1);
    } else if (s.size() <= 0xffff) {
      byte(0xda);
      be(s.size(), 2);
    } else {
      byte(0xdb);
      be(s.size(), 4);
    }
    out_.append(s);
  }

  void write_binary(const Value::binary_t& b) {
    check_len(b.size());
    if (b.has_subtype()) {
      // A typed byte string is an ext value; the type must fit its one byte.
      if (b.subtype() > 0xff) throw SerializerError("Byte string subtype too large for MessagePack");
      if (b.size() <= 0xff) {
        byte(0xc7);
        be(b.size(), 1);
      } else if (b.size() <= 0xffff) {
        byte(0xc8);
        be(b.size(), 2);
      } else {
        byte(0xc9);
        be(b.size(), 4);
      }
      byte(static_cast<unsigned>(b.subtype()));
    } else if (b.size() <= 0xff) {
      byte(0xc4);
      be(b.size(), 1);
    } else if (b.size() <= 0xffff) {
      byte(0xc5);
      be(b.size(), 2);
    } else {
      byte(0xc6);
      be(b.size(), 4);
    }
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
  }

  std::string& out_;
};

class MsgpackSerializer final : public Serializer {
 public:
  std::string encode(const Value& v) const override {
    std::string out;
    MsgpackWriter(out).write(v);
    return out;
  }

  Value decode(std::string_view bytes) const override {
    try {
      // Strict: bytes after the first value are an error, not silently dropped.
      return Value::from_msgpack(bytes.begin(), bytes.end(), /*strict=*/true);
    } catch (const nlohmann::json::exception& e) {
      throw SerializerError(std::string("Stored value is not valid MessagePack: ") + e.what());
    }
  }
};

}  // namespace

std::shared_ptr<const Serializer> json_serializer() {
  static const auto s = std::make_shared<const JsonSerializer>();
  return s;
}

std::shared_ptr<const Serializer> default_serializer() {
  static const auto s = std::make_shared<const MsgpackSerializer>();
  return s;
}

}  // namespace zelkor
