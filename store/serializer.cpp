#include "store/serializer.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace zelkor {

namespace {

// Containers may nest this deep in a stored value. The parser itself does not recurse, but
// copying, writing and comparing a value does: one record nested a hundred thousand deep would
// take the daemon down at its first copy.
constexpr int MAX_NESTING = 512;

// The deepest nesting of arrays and objects in JSON text, brackets inside strings not counted.
// A plain scan: far cheaper than the parse it guards.
int json_nesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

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
    if (json_nesting(bytes) > MAX_NESTING) {
      throw SerializerError("Stored value nests arrays and objects more than " +
                            std::to_string(MAX_NESTING) + " deep");
    }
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

  // A map whose member `member` is written as the bytes `kept` in place of its value.
  void write_with(const Value& map, std::string_view member, std::string_view kept) {
    header(map.size(), 0x80, 16, 0xde, 0xdf);
    for (const auto& [k, e] : map.items()) {
      write_string(k);
      if (k == member) {
        out_.append(kept);
      } else {
        write(e);
      }
    }
  }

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
      if (b.subtype() > 0xff)
        throw SerializerError("Byte string subtype too large for MessagePack");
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

// Our own reader as well: nlohmann's reads byte by byte through its SAX layer, and every later
// check of an endpoint decodes its state record, full check result and all. It also bounds the
// nesting depth, so a hostile record cannot exhaust the stack.
class MsgpackReader {
 public:
  explicit MsgpackReader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  Value read_all() {
    Value v = read(0);
    if (p_ != end_) fail("bytes after the value");
    return v;
  }

  // read_all of a map, but the value of member `member` is kept as its bytes, when they are in
  // the form that MsgpackWriter gives (so that reading and writing it would give them back).
  // Nothing when they are not, the bytes are no map or the member comes twice; an error where
  // anything is amiss. Either way the caller reads the whole with read_all instead, which gives
  // the value or the error that the bytes have always given.
  std::optional<PartlyDecoded> read_but(std::string_view member) {
    const unsigned b = byte();
    std::uint64_t n = 0;
    if (b >= 0x80 && b <= 0x8f) {
      n = b & 0x0f;
    } else if (b == 0xde) {
      n = be(2);
    } else if (b == 0xdf) {
      n = be(4);
    } else {
      return std::nullopt;
    }
    if (n > left() / 2 || !room_for(2 * n)) return std::nullopt;
    PartlyDecoded out{object_with_room(static_cast<std::size_t>(n)), std::nullopt};
    owed_ += 2 * n;
    for (std::uint64_t i = 0; i < n; ++i) {
      --owed_;
      std::string k = key();
      --owed_;
      if (k == member) {
        if (out.kept) return std::nullopt;
        const char* start = p_;
        if (!skip(1)) return std::nullopt;
        out.kept.emplace(start, p_);
        out.value[std::move(k)] = nullptr;
      } else {
        out.value[std::move(k)] = read(1);
      }
    }
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    throw SerializerError(std::string("Stored value is not valid MessagePack: ") + what);
  }

  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  unsigned byte() {
    if (p_ == end_) fail("value cut short");
    return static_cast<unsigned char>(*p_++);
  }

  std::uint64_t be(int len) {
    if (left() < static_cast<std::size_t>(len)) fail("value cut short");
    std::uint64_t n = 0;
    for (int i = 0; i < len; ++i) n = (n << 8) | static_cast<unsigned char>(*p_++);
    return n;
  }

  std::string_view take(std::uint64_t len) {
    if (left() < len) fail("value cut short");
    std::string_view out(p_, static_cast<std::size_t>(len));
    p_ += len;
    return out;
  }

  Value binary(std::uint64_t len, std::optional<std::uint8_t> subtype) {
    auto data = take(len);
    std::vector<std::uint8_t> b(data.begin(), data.end());
    return subtype ? Value::binary(std::move(b), *subtype) : Value::binary(std::move(b));
  }

  Value ext(std::uint64_t len) {
    const auto subtype = static_cast<std::uint8_t>(byte());
    return binary(len, subtype);
  }

  // Every value takes at least one byte, and so does every value that the containers around
  // this one still owe: a count beyond the bytes left for it is a lie. Checking each count
  // against the open containers together keeps what is reserved within the record's own size;
  // a count checked alone could reserve the whole record again at every level.
  bool room_for(std::uint64_t values) const { return owed_ <= left() && values <= left() - owed_; }

  Value array(std::uint64_t n, int depth) {
    if (!room_for(n)) fail("value cut short");
    Value v = Value::array();
    auto& a = v.get_ref<Value::array_t&>();
    a.reserve(static_cast<std::size_t>(n));
    owed_ += n;
    for (std::uint64_t i = 0; i < n; ++i) {
      --owed_;
      a.push_back(read(depth + 1));
    }
    return v;
  }

  // The text that type byte `b` starts (fixstr, str 8/16/32), or nothing for another type.
  std::optional<std::string> text(unsigned b) {
    if (b >= 0xa0 && b <= 0xbf) return std::string(take(b & 0x1f));
    switch (b) {
      case 0xd9:
        return std::string(take(be(1)));
      case 0xda:
        return std::string(take(be(2)));
      case 0xdb:
        return std::string(take(be(4)));
      default:
        return std::nullopt;
    }
  }

  std::string key() {
    auto k = text(byte());
    if (!k) fail("a map key that is not text");
    return std::move(*k);
  }

  Value map(std::uint64_t n, int depth) {
    // A key and a value per entry.
    if (n > left() / 2 || !room_for(2 * n)) fail("value cut short");
    Value v = object_with_room(static_cast<std::size_t>(n));
    owed_ += 2 * n;
    for (std::uint64_t i = 0; i < n; ++i) {
      --owed_;
      std::string k = key();
      --owed_;
      // A repeated key keeps its first place and takes the later value.
      v[std::move(k)] = read(depth + 1);
    }
    return v;
  }

  // The length of `len` bytes that follows, or nothing when it is `above` or less: the writer
  // gives lengths that small in a shorter form.
  std::optional<std::uint64_t> longer_than(int len, std::uint64_t above) {
    const std::uint64_t n = be(len);
    if (n <= above) return std::nullopt;
    return n;
  }

  // Past a text of the writer's form; its bytes, or nothing for another form or type.
  std::optional<std::string_view> skip_text(unsigned b) {
    std::optional<std::uint64_t> n;
    if (b >= 0xa0 && b <= 0xbf) {
      n = b & 0x1f;
    } else if (b == 0xd9) {
      n = longer_than(1, 31);
    } else if (b == 0xda) {
      n = longer_than(2, 0xff);
    } else if (b == 0xdb) {
      n = longer_than(4, 0xffff);
    }
    if (!n) return std::nullopt;
    return take(*n);
  }

  bool skip_values(std::optional<std::uint64_t> n, int depth) {
    if (!n || *n > left()) return false;
    for (std::uint64_t i = 0; i < *n; ++i) {
      if (!skip(depth + 1)) return false;
    }
    return true;
  }

  // Maps this large are decoded instead: their keys are not compared with each other here.
  static constexpr std::uint64_t MAX_SKIPPED_KEYS = 64;

  bool skip_map(std::optional<std::uint64_t> n, int depth) {
    if (!n || *n > MAX_SKIPPED_KEYS || *n > left() / 2) return false;
    // This map's keys follow those of the maps around it.
    const std::size_t first = keys_.size();
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto k = skip_text(byte());
      // A repeated key would be merged into one member by the reader.
      if (!k || std::find(keys_.begin() + first, keys_.end(), *k) != keys_.end()) return false;
      keys_.push_back(*k);
      if (!skip(depth + 1)) return false;
    }
    keys_.resize(first);
    return true;
  }

  // Past one value; true when it is in the form that MsgpackWriter gives, so that reading and
  // writing it would give the same bytes (the shortest forms; floats as float64; byte strings
  // with a type as ext 8/16/32; no repeated map key).
  bool skip(int depth) {
    if (depth > MAX_NESTING) return false;
    const unsigned b = byte();
    if (b <= 0x7f || b >= 0xe0) return true;
    if ((b >= 0xa0 && b <= 0xbf) || (b >= 0xd9 && b <= 0xdb)) return skip_text(b).has_value();
    if (b >= 0x90 && b <= 0x9f) return skip_values(b & 0x0f, depth);
    if (b >= 0x80 && b <= 0x8f) return skip_map(b & 0x0f, depth);
    auto skip_bytes = [this](std::optional<std::uint64_t> n, int extra = 0) {
      if (!n) return false;
      take(*n + static_cast<std::uint64_t>(extra));
      return true;
    };
    auto signed_below = [this](int len, std::int64_t below) {
      const std::uint64_t u = be(len);
      const int shift = 64 - 8 * len;  // sign-extends the `len` bytes read
      const auto n = static_cast<std::int64_t>(u << shift) >> shift;
      return n < below;
    };
    switch (b) {
      case 0xc0:
      case 0xc2:
      case 0xc3:
        return true;
      case 0xc4:
        return skip_bytes(be(1));
      case 0xc5:
        return skip_bytes(longer_than(2, 0xff));
      case 0xc6:
        return skip_bytes(longer_than(4, 0xffff));
      case 0xc7:
        return skip_bytes(be(1), 1);
      case 0xc8:
        return skip_bytes(longer_than(2, 0xff), 1);
      case 0xc9:
        return skip_bytes(longer_than(4, 0xffff), 1);
      case 0xcb:
        take(8);
        return true;
      case 0xcc:
        return longer_than(1, 0x7f).has_value();
      case 0xcd:
        return longer_than(2, 0xff).has_value();
      case 0xce:
        return longer_than(4, 0xffff).has_value();
      case 0xcf:
        return longer_than(8, 0xffffffff).has_value();
      case 0xd0:
        return signed_below(1, -32);
      case 0xd1:
        return signed_below(2, std::numeric_limits<std::int8_t>::min());
      case 0xd2:
        return signed_below(4, std::numeric_limits<std::int16_t>::min());
      case 0xd3:
        return signed_below(8, std::numeric_limits<std::int32_t>::min());
      case 0xdc:
        return skip_values(longer_than(2, 15), depth);
      case 0xdd:
        return skip_values(longer_than(4, 0xffff), depth);
      case 0xde:
        return skip_map(longer_than(2, 15), depth);
      case 0xdf:
        return skip_map(longer_than(4, 0xffff), depth);
      default:
        return false;  // float32, fixext, the reserved byte: read_all decides
    }
  }

  Value read(int depth) {
    if (depth > MAX_NESTING) fail("nested too deeply");
    const unsigned b = byte();
    if (b <= 0x7f) return Value(static_cast<std::uint64_t>(b));
    if (b >= 0xe0) return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(b)));
    if (auto t = text(b)) return Value(std::move(*t));
    if (b >= 0x90 && b <= 0x9f) return array(b & 0x0f, depth);
    if (b >= 0x80 && b <= 0x8f) return map(b & 0x0f, depth);
    switch (b) {
      case 0xc0:
        return Value(nullptr);
      case 0xc2:
        return Value(false);
      case 0xc3:
        return Value(true);
      case 0xc4:
        return binary(be(1), std::nullopt);
      case 0xc5:
        return binary(be(2), std::nullopt);
      case 0xc6:
        return binary(be(4), std::nullopt);
      case 0xc7:
        return ext(be(1));
      case 0xc8:
        return ext(be(2));
      case 0xc9:
        return ext(be(4));
      case 0xca:
        return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(be(4)))));
      case 0xcb:
        return Value(std::bit_cast<double>(be(8)));
      case 0xcc:
        return Value(be(1));
      case 0xcd:
        return Value(be(2));
      case 0xce:
        return Value(be(4));
      case 0xcf:
        return Value(be(8));
      case 0xd0:
        return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(be(1))));
      case 0xd1:
        return Value(static_cast<std::int64_t>(static_cast<std::int16_t>(be(2))));
      case 0xd2:
        return Value(static_cast<std::int64_t>(static_cast<std::int32_t>(be(4))));
      case 0xd3:
        return Value(static_cast<std::int64_t>(be(8)));
      case 0xd4:
        return ext(1);
      case 0xd5:
        return ext(2);
      case 0xd6:
        return ext(4);
      case 0xd7:
        return ext(8);
      case 0xd8:
        return ext(16);
      case 0xdc:
        return array(be(2), depth);
      case 0xdd:
        return array(be(4), depth);
      case 0xde:
        return map(be(2), depth);
      case 0xdf:
        return map(be(4), depth);
      default:
        fail("a reserved type byte");  // 0xc1
    }
  }

  const char* p_;
  const char* end_;
  std::uint64_t owed_ = 0;  // values the open containers still hold out, beyond the one read
  std::vector<std::string_view> keys_;  // skip: the keys of the open maps, outermost first
};

class MsgpackSerializer final : public Serializer {
 public:
  std::string encode(const Value& v) const override {
    std::string out;
    MsgpackWriter(out).write(v);
    return out;
  }

  Value decode(std::string_view bytes) const override {
    // Strict: bytes after the first value are an error, not silently dropped.
    return MsgpackReader(bytes).read_all();
  }

  PartlyDecoded decode_but(std::string_view bytes, std::string_view member) const override {
    try {
      if (auto part = MsgpackReader(bytes).read_but(member)) return std::move(*part);
    } catch (const SerializerError&) {
      // read_all says what is wrong
    }
    return {decode(bytes), std::nullopt};
  }

  std::string encode_with(const PartlyDecoded& v, std::string_view member) const override {
    if (!v.kept) return encode(v.value);
    std::string out;
    out.reserve(v.kept->size() + 128);
    MsgpackWriter(out).write_with(v.value, member, *v.kept);
    return out;
  }
};

}  // namespace

std::string Serializer::encode_with(const PartlyDecoded& v, std::string_view) const {
  // This serializer's decode_but keeps no bytes; kept ones come from another serializer.
  if (v.kept) throw SerializerError("Kept bytes of another encoding cannot be written");
  return encode(v.value);
}

std::shared_ptr<const Serializer> json_serializer() {
  static const auto s = std::make_shared<const JsonSerializer>();
  return s;
}

std::shared_ptr<const Serializer> default_serializer() {
  static const auto s = std::make_shared<const MsgpackSerializer>();
  return s;
}

}  // namespace zelkor
