/*
 * Pins how records are stored, as MessagePack by default_serializer and as text by
 * json_serializer, and which input each refuses. Round trips go through same(), which is stricter
 * than ==. Since a round trip would also pass if writer and reader shared a mistake, other tests
 * compare with bytes spelled out by hand and with nlohmann's own writer and reader. The tests of
 * decode_but place data inside a small record and demand that partial decoding cannot be told from
 * decoding the whole.
 */
#include "store/serializer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace zelkor {
namespace {

// Equal as stored values: same kinds (integers of either sign form count as one kind), the same
// float bits, the same bytes, and objects with their keys in the same order.
::testing::AssertionResult same(const Value& a, const Value& b, const std::string& path = "$") {
  auto fail = [&](const std::string& why) {
    return ::testing::AssertionFailure()
           << path << ": " << why << " (" << a.dump() << " vs " << b.dump() << ")";
  };
  // Comes before the comparison of types, because the library keeps signed and unsigned integers
  // as two types: a 5 written from an int may be read back as unsigned and is still the same
  // value.
  if (a.is_number_integer() && b.is_number_integer()) {
    return a == b ? ::testing::AssertionSuccess() : fail("integers differ");
  }
  if (a.type() != b.type()) return fail("kinds differ");
  if (a.is_number_float()) {
    // Compared by bits, since == would take -0.0 for 0.0 and would hold a NaN to differ from
    // itself.
    return std::bit_cast<std::uint64_t>(a.get<double>()) ==
                   std::bit_cast<std::uint64_t>(b.get<double>())
               ? ::testing::AssertionSuccess()
               : fail("floats differ");
  }
  if (a.is_object()) {
    // The loop below tests only ia against its end, so equal sizes are what keep ib from running
    // past its own.
    if (a.size() != b.size()) return fail("sizes differ");
    auto ia = a.items().begin();
    auto ib = b.items().begin();
    for (; ia != a.items().end(); ++ia, ++ib) {
      // The two iterators move in step, so the same members in another order fail here although no
      // value differs.
      if (ia.key() != ib.key()) return fail("key order differs at " + ia.key());
      auto r = same(ia.value(), ib.value(), path + "." + ia.key());
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return fail("sizes differ");
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto r = same(a[i], b[i], path + "[" + std::to_string(i) + "]");
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // What is left is text, bytes, booleans and null; for bytes the library's == compares the
  // subtype as well.
  return a == b ? ::testing::AssertionSuccess() : fail("values differ");
}

Value http_check_result() {
  // In these nested lists a list made up of pairs with a text first becomes an object and other
  // lists become arrays. An empty array has to be named, because empty braces would give null.
  Value req = {
      {"profile_name", "http-default"},
      {"_type", "zelkor:http:1"},
      {"alert_hostname", "prod-websites"},
      {"alert_thresholds", {{"response_time", {{"critical", 10}, {"warning", 5}}}}},
      {"timeouts", {{"response", 30}}},
      {"retries", 6},
      {"return_codes", {{"successful", {200, 302}}}},
      {"redirect_handling",
       {{"follow", true}, {"leave_domain", false}, {"leave_fqdn", true}, {"max_redirects", 30}}},
      {"content_checks",
       {{"negative", {"maintenance", "has moved", "503 Service Unavailable"}},
        {"positive", Value::array()}}},
      {"check_profile", "http-default"},
      {"endpoint", "https://www.example.org/Grüße"},
      {"enabled", 1},
      {"zz_extra", {{"nested", {{"deeper", {nullptr, -7, 0.25}}}}}}};
  Value res = {
      {"url", "https://www.example.org/Grüße"},
      {"start", 1700000000.123456},
      {"end", 1700000000.623456},
      {"rc", 404},
      {"content_check_results", {{"positive", Value::array()}, {"negative", {"P", "F", "P"}}}},
      {"elapsed_time", 0.5}};
  Value r = Value::object();
  r["log"] = Value::array();
  r["rc"] = 2;
  r["rc_text"] = "HTTP status 404 not in successful";
  r["req"] = req;
  r["res"] = res;
  // A whole number held as a float: it has to come back as 0.0, as same() does not accept the
  // integer 0 for it.
  r["elapsed_time"] = 0.0;
  return r;
}

Value tcp_check_result() {
  Value res = Value::object();
  res["endpoint"] = "tcp://10.0.0.1:22";
  // The markers here are bytes, where the http result has text. The two must stay apart, since
  // both could be stored as the single letter P.
  res["banner_check_results"] = {{"positive", {bytes_value("P")}},
                                 {"negative", {bytes_value("F"), bytes_value("P")}}};
  res["start"] = 1700000100.5;
  res["rc"] = 2;
  res["end"] = 1700000100.75;
  res["elapsed_time"] = 0.25;
  res["rc_text"] = "banner timeout";
  Value r = Value::object();
  r["log"] = Value::array();
  r["rc"] = 2;
  r["rc_text"] = "banner timeout";
  r["req"] = {{"endpoint", "tcp://10.0.0.1:22"}, {"banner_check", true}};
  r["res"] = res;
  return r;
}

// Many sizes and integers lie on the two sides of a point where MessagePack changes its header. A
// text of 31 bytes still has its length in the first byte, 32 needs a length byte, 256 two and
// 70000 four. Likewise -32 fits in one byte, -33 and -128 need int 8, and -129 needs int 16.
std::vector<std::pair<std::string, Value>> round_trip_cases() {
  std::vector<std::pair<std::string, Value>> cases = {
      {"http check result", http_check_result()},
      {"tcp check result with byte markers", tcp_check_result()},
      {"null content results",
       {{"url", "http://a/"}, {"rc", "ConnectionError"}, {"content_check_results", nullptr}}},
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"empty object", Value::object()},
      {"empty array", Value::array()},
      {"empty text", ""},
      {"non-ASCII text", "Grüße, 東京 🚀 \u00e9"},
      {"text with NUL", std::string("a\0b", 3)},
      {"text 31", std::string(31, 'x')},
      {"text 32", std::string(32, 'x')},
      {"text 256", std::string(256, 'y')},
      {"text 70000", std::string(70000, 'z')},
      {"empty bytes", bytes_value("")},
      {"bytes with NUL and 0xff", bytes_value(std::string("\0\xff\x80", 3))},
      {"bytes 300", bytes_value(std::string(300, '\x01'))},
      {"bytes 70000", bytes_value(std::string(70000, '\x02'))},
      {"typed bytes", Value::binary({1, 2, 3}, 42)},
      {"float 0.1", 0.1},
      {"float 1e300", 1e300},
      {"float 5.0", 5.0},
      {"float 1.5", 1.5},
      {"float -0.0", -0.0},
      {"float denormal", 5e-324},
      {"float max", std::numeric_limits<double>::max()},
      {"float wall time", 1700000000.0001},
      {"int 0", 0},
      {"int -1", -1},
      {"int -32", -32},
      {"int -33", -33},
      {"int -128", -128},
      {"int -129", -129},
      {"int -32768", -32768},
      {"int -32769", -32769},
      {"int -2147483649", std::int64_t{-2147483649}},
      {"int min", std::numeric_limits<std::int64_t>::min()},
      {"int 127", 127},
      {"int 128", 128},
      {"int 65536", 65536},
      {"int 2^32", std::uint64_t{1} << 32},
      {"int max", std::numeric_limits<std::int64_t>::max()},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max()},
      {"state record",
       {{"id", bytes_value("endpoint:web")},
        {"track_start", 1700000000.25},
        {"last_change", 1700000000.25},
        {"last_touched", 1700000060.5},
        {"state", 0},
        {"data", nullptr}}},
  };
  // 26 keys exceed the 15 that a one-byte map header can count, and the order from z to a would
  // expose a writer or reader that sorts.
  Value keys_reversed = Value::object();
  for (char c = 'z'; c >= 'a'; --c) keys_reversed[std::string(1, c)] = c;
  cases.emplace_back("object of 26 keys, reverse order", keys_reversed);
  Value big_array = Value::array();
  // More than 65535 elements, so the count needs four bytes. Integers and floats alternate, and
  // some floats are whole: element 2 is 1.0 and must not turn into 1.
  for (int i = 0; i < 70000; ++i) big_array.push_back(i % 3 == 0 ? Value(i) : Value(i * 0.5));
  cases.emplace_back("array 70000", big_array);
  // 16 is the first length beyond the one-byte array header, which counts up to 15.
  Value arr16 = Value::array();
  for (int i = 0; i < 16; ++i) arr16.push_back(i);
  cases.emplace_back("array 16", arr16);
  return cases;
}

TEST(DefaultSerializer, RoundTripsEveryRecordValue) {
  auto s = default_serializer();
  for (const auto& [name, v] : round_trip_cases()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(same(s->decode(s->encode(v)), v));
  }
}

// Takes ints because braces refuse a constant such as 0xcb where char is signed; the cast then
// keeps the low byte.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Fixes the exact bytes, so that a change of form is noticed even if it would still be read back.
// 300 is 0x012c, hence c5 01 2c; -33 is 0xdf as a signed byte, after the int 8 mark d0. 5.0 is
// 1.25 times 2 to the 2nd, giving the exponent 1025 or 0x401 and so the bytes 40 14. The map keeps
// b before a, as it was built.
TEST(DefaultSerializer, GoldenEncodings) {
  struct Case {
    const char* name;
    Value value;
    std::string want;
  } cases[] = {
      {"5.0 as float64", 5.0, bytes({0xcb, 0x40, 0x14, 0, 0, 0, 0, 0, 0})},
      {"1.5 as float64, not float32", 1.5, bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
      {"0.1", 0.1, bytes({0xcb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a})},
      {"byte string as bin", bytes_value("P"), bytes({0xc4, 0x01, 'P'})},
      {"text as str", "P", bytes({0xa1, 'P'})},
      {"bin 300", bytes_value(std::string(300, 'a')),
       bytes({0xc5, 0x01, 0x2c}) + std::string(300, 'a')},
      {"str 32", std::string(32, 'a'), bytes({0xd9, 32}) + std::string(32, 'a')},
      {"-1", -1, bytes({0xff})},
      {"-33", -33, bytes({0xd0, 0xdf})},
      {"200", 200, bytes({0xcc, 0xc8})},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(),
       bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"map in key order", Value{{"b", 1}, {"a", nullptr}},
       bytes({0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0xc0})},
      {"array with bool", Value{true, false}, bytes({0x92, 0xc3, 0xc2})},
  };
  auto s = default_serializer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s->encode(c.value), c.want);
  }
}

// The JSON text fails for a reason that is easy to miss: its first byte, 0x7b, is a complete
// MessagePack integer, 123, and the error comes from the bytes after it.
TEST(DefaultSerializer, UndecodableBytesRaise) {
  // The huge cases declare 4294967295 elements or bytes with next to nothing behind them; a reader
  // that reserved by the count would ask for gigabytes before finding out.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"reserved byte", bytes({0xc1})},
      {"truncated array", bytes({0x92, 0x01})},
      {"truncated text", bytes({0xa5, 'a', 'b'})},
      {"truncated float", bytes({0xcb, 0x00, 0x01})},
      {"trailing bytes", bytes({0x01, 0x02})},
      {"map with an integer key", bytes({0x81, 0x01, 0x02})},
      {"JSON text", "{\"a\": 1}"},
      {"huge declared array", bytes({0xdd, 0xff, 0xff, 0xff, 0xff})},
      {"huge declared bin", bytes({0xc6, 0xff, 0xff, 0xff, 0xff, 0x00})},
      {"huge declared text", bytes({0xdb, 0xff, 0xff, 0xff, 0xff, 'a'})},
      {"huge declared map", bytes({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'a', 0x01})},
      {"map key cut short", bytes({0x81, 0xa3, 'a'})},
      // Deep enough to overflow the stack of a reader that follows any depth.
      {"nested a million deep", std::string(1000000, '\x91') + '\x01'},
  };
  auto s = default_serializer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      s->decode(c.bytes);
      ADD_FAILURE() << "decoded without an error";
    } catch (const SerializerError& e) {
      // The text after the prefix differs from case to case, so the prefix alone is required.
      EXPECT_TRUE(std::string(e.what()).starts_with("Stored value is not valid MessagePack: "))
          << e.what();
    }
  }
}

// A record of arrays nested 512 deep, each declaring as many elements as there are bytes after
// its header: every count alone fits in what is left, all of them together do not.
std::string crafted_nested_counts(std::size_t size) {
  // 512 levels are still within the depth that decoding accepts, so it has to be the counts and
  // not the nesting that get this record refused.
  constexpr int LEVELS = 512;
  std::string out;
  out.reserve(size);
  for (int i = 0; i < LEVELS; ++i) {
    // A header takes 5 bytes, so after header i there are size - (i + 1) * 5 left. For a record of
    // 1048576 bytes the outermost array declares 1048571 elements and the innermost 1046016.
    const auto n = static_cast<std::uint32_t>(size - (i + 1) * 5);
    out += bytes({0xdd, static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xff),
                  static_cast<int>((n >> 8) & 0xff), static_cast<int>(n & 0xff)});
  }
  // The filler satisfies the innermost array exactly. The one around it then has a single element
  // of its 1046021 and the input is over, hence "value cut short".
  out.append(size - out.size(), '\x01');
  return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;  // their runtimes reserve terabytes of address space
#else
constexpr bool SANITIZED = false;
#endif

// The address space this process holds now, in bytes.
std::size_t address_space() {
  // The first field of statm is the total size of the program, counted in pages.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(DefaultSerializer, ElementCountsReserveNoMoreThanTheRecordHolds) {
  const std::string crafted = crafted_nested_counts(1 << 20);
  ASSERT_EQ(crafted.size(), 1u << 20);
  auto s = default_serializer();
  try {
    s->decode(crafted);
    ADD_FAILURE() << "decoded without an error";
  } catch (const SerializerError& e) {
    EXPECT_STREQ(e.what(), "Stored value is not valid MessagePack: value cut short");
  }
  // Placed after the check of the message, so that part runs under a sanitizer too.
  if (SANITIZED) GTEST_SKIP() << "no address-space limit under a sanitizer";
  // In a child held to 512 MiB more address space than it has: reserving each count alone
  // took 8 GiB. A true record of the same size, a million elements, still decodes there.
  std::string honest = bytes({0xdd, 0x00, 0x0f, 0xff, 0xfb}) + std::string((1 << 20) - 5, '\x01');
  // The limit holds for a whole process, so it is set in a child and the rest of the test run
  // keeps its memory.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Each way out of this branch is _exit: returning would carry on with the remaining tests in a
  // second process, and exit would flush output buffers copied from the parent.
  if (child == 0) {
    // RLIMIT_AS counts what is already mapped, so the allowance is added to the present size and
    // not given as a total.
    const rlim_t limit = address_space() + (rlim_t{512} << 20);
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(10);
    try {
      // The header's 0x000ffffb is 1048571, the record's size less the 5 header bytes, with one
      // byte for each element.
      if (s->decode(honest).size() != (1u << 20) - 5) ::_exit(11);
    } catch (...) {
      ::_exit(12);
    }
    try {
      s->decode(crafted);
      ::_exit(13);
    } catch (const SerializerError&) {
      ::_exit(0);
    } catch (const std::bad_alloc&) {
      ::_exit(14);
    } catch (...) {
      ::_exit(15);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal ended the child, for example after a crash; there would be no exit code to
  // read then.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 11/12: the honest record failed, 14: the crafted one ran out of address space.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// State records written by any MessagePack writer read back the same: nlohmann's own writer
// picks other forms than ours (float32, ext types, the smallest int forms), and its reader is
// the reference.
TEST(DefaultSerializer, ReadsWhatOtherWritersWrite) {
  Value::binary_t typed({1, 2, 3, 4});
  typed.set_subtype(7);
  Value big_map = Value::object();
  // 20 keys go beyond the one-byte map header, so the other writer's two-byte count is read as
  // well.
  for (int i = 0; i < 20; ++i) big_map["k" + std::to_string(i)] = i;
  const Value cases[] = {
      1.5,  // float32 there
      0.1,
      -1,
      -100,
      -30000,
      -2000000000,
      std::numeric_limits<std::int64_t>::min(),
      255,
      65535,
      4294967295ULL,
      std::string(31, 'a'),
      std::string(200, 'b'),
      std::string(70000, 'c'),
      Value::binary({9}, 1),  // fixext 1
      Value::binary({1, 2}, 2),
      Value::binary(std::vector<std::uint8_t>(8, 3), 4),
      Value::binary(std::vector<std::uint8_t>(16, 4), 5),
      Value::binary(std::vector<std::uint8_t>(300, 5), 6),  // ext 16
      Value::binary(typed),
      big_map,
      Value{{"id", bytes_value("endpoint:x")},
            {"state", 2},
            {"data", {{"rc", 2}, {"log", Value::array()}}}},
  };
  auto s = default_serializer();
  for (const auto& v : cases) {
    // Bytes that are not UTF-8 are replaced, as dump would throw otherwise, and the cut at 80
    // keeps the long texts out of the log.
    SCOPED_TRACE(v.dump(-1, ' ', false, Value::error_handler_t::replace).substr(0, 80));
    const auto raw = Value::to_msgpack(v);
    const std::string bytes_in(raw.begin(), raw.end());
    // Measured against what the library's reader makes of the same bytes, not against v, so that
    // what the other writer does to a value is not blamed on our reader.
    EXPECT_TRUE(same(s->decode(bytes_in), Value::from_msgpack(raw)));
  }
  // A repeated key keeps its first place and takes the later value, as there.
  const std::string dup = bytes({0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02});
  EXPECT_TRUE(same(s->decode(dup), Value::from_msgpack(dup)));
}

// A state record around the given bytes of its data, with a member after it.
std::string record_around(const std::string& data) {
  // 0x83 opens a map of three: id with one byte, data with the given bytes, and state with 2. If
  // the end of data were found one byte off, state would be misread or the record would not
  // decode.
  return bytes({0x83, 0xa2, 'i', 'd', 0xc4, 0x01, 'x', 0xa4, 'd', 'a', 't', 'a'}) + data +
         bytes({0xa5, 's', 't', 'a', 't', 'e', 0x02});
}

// decode_but and encode_with against decode and encode of the whole: the same value but for the
// member, the same bytes written, and the same error for bytes that do not decode.
::testing::AssertionResult as_whole(const std::string& record, bool kept) {
  // kept says whether the member is expected to stay undecoded. Either way encode_with must give
  // the bytes that decoding and encoding everything would give, so a record can be rewritten
  // without its data ever being unpacked.
  auto s = default_serializer();
  const PartlyDecoded part = s->decode_but(record, "data");
  if (part.kept.has_value() != kept) {
    return ::testing::AssertionFailure() << (kept ? "not kept" : "kept");
  }
  Value whole = s->decode(record);
  if (s->encode_with(part, "data") != s->encode(whole)) {
    return ::testing::AssertionFailure() << "written otherwise";
  }
  // A kept member stands as null in the decoded value. Assigning to the existing key leaves its
  // place, so same() checks the order of the keys too.
  if (kept) whole["data"] = nullptr;
  return same(part.value, whole);
}

// Our own writer's bytes come back as they are, in every form it writes.
TEST(DefaultSerializer, DecodeButKeepsTheMembersBytesAsWritten) {
  auto s = default_serializer();
  for (const auto& [name, v] : round_trip_cases()) {
    SCOPED_TRACE(name);
    const std::string data = s->encode(v);
    const std::string record = record_around(data);
    EXPECT_TRUE(as_whole(record, true));
    // as_whole sees that something was kept; this sees that it is exactly the member's bytes,
    // without the key before or the state after it.
    EXPECT_EQ(s->decode_but(record, "data").kept, data);
  }
}

// Bytes in another writer's forms, which reading and writing again would change, are decoded
// whole; so are broken ones, with decode's own error.
TEST(DefaultSerializer, DecodeButDecodesOtherFormsWhole) {
  // 65 keys in our own writer's form are nevertheless decoded whole, whereas the 26 keys in
  // round_trip_cases are kept: for a large map the right form is not enough.
  Value map65 = Value::object();
  for (int i = 0; i < 65; ++i) map65[std::to_string(i)] = i;
  // Many cases are pairs around one boundary. cc 05 is 5 in two bytes where our writer needs one,
  // so keeping it would store something other than encode does; cc 80 is 128, which has no shorter
  // form, and is kept. The 511 arrays of the last case and the map around them make 512 levels.
  struct Case {
    const char* name;
    std::string data;
    bool kept;
  } cases[] = {
      {"float32", bytes({0xca, 0x3f, 0xc0, 0, 0}), false},
      {"fixext 1", bytes({0xd4, 0x01, 0x09}), false},
      {"ext 8 of one byte, as we write it", bytes({0xc7, 0x01, 0x05, 'x'}), true},
      {"uint 8 below 128", bytes({0xcc, 0x05}), false},
      {"uint 8 of 128", bytes({0xcc, 0x80}), true},
      {"uint 16 below 256", bytes({0xcd, 0x00, 0xff}), false},
      {"uint 64 below 2^32", bytes({0xcf, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), false},
      {"int 8 not negative", bytes({0xd0, 0x05}), false},
      {"int 8 of -32", bytes({0xd0, 0xe0}), false},
      {"int 8 of -33", bytes({0xd0, 0xdf}), true},
      {"int 16 of -128", bytes({0xd1, 0xff, 0x80}), false},
      {"int 32 of -32768", bytes({0xd2, 0xff, 0xff, 0x80, 0x00}), false},
      {"int 64 of -2^31", bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0}), false},
      {"str 8 below 32", bytes({0xd9, 0x01, 'a'}), false},
      {"bin 16 below 256", bytes({0xc5, 0x00, 0x01, 'x'}), false},
      {"array 16 below 16", bytes({0xdc, 0x00, 0x01, 0x01}), false},
      {"map 16 below 16", bytes({0xde, 0x00, 0x01, 0xa1, 'a', 0x01}), false},
      {"map key in str 8 form", bytes({0x81, 0xd9, 0x01, 'a', 0x01}), false},
      {"repeated key", bytes({0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02}), false},
      {"repeated key one map down", bytes({0x91, 0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02}), false},
      {"same key in two maps", bytes({0x82, 0xa1, 'a', 0x81, 0xa1, 'a', 0x01, 0xa1, 'b', 0x02}),
       true},
      {"float32 deep down", bytes({0x91, 0x91, 0x81, 0xa1, 'a', 0xca, 0x3f, 0xc0, 0, 0}), false},
      {"map of 65 keys", default_serializer()->encode(map65), false},
      {"nested 512 deep", std::string(511, '\x91') + '\x01', true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(as_whole(record_around(c.data), c.kept));
  }
  // nlohmann's writer, which picks float32 and fixext where they fit.
  for (const Value& v : {Value(1.5), Value::binary({9}, 1), Value{{"t", 0.5}, {"n", -100}}}) {
    const auto raw = Value::to_msgpack(v);
    EXPECT_TRUE(as_whole(record_around(std::string(raw.begin(), raw.end())), false));
  }
  // The damage lies in different places: within data as a reserved byte, a text cut short or too
  // many levels; behind a complete record; in a second pair that is announced but absent; and in
  // an array that ends early.
  const std::string broken[] = {
      record_around(bytes({0xc1})),
      record_around(bytes({0xa5, 'a'})),
      record_around(std::string(513, '\x91') + '\x01'),
      record_around(bytes({0x01})) + bytes({0x01}),
      bytes({0x82, 0xa4, 'd', 'a', 't', 'a', 0x01}),
      bytes({0x81, 0xa4, 'd', 'a', 't', 'a', 0x92, 0x01}),
  };
  auto s = default_serializer();
  for (const auto& b : broken) {
    std::string whole, part;
    try {
      s->decode(b);
    } catch (const SerializerError& e) {
      whole = e.what();
    }
    try {
      s->decode_but(b, "data");
    } catch (const SerializerError& e) {
      part = e.what();
    }
    // Without this the test would pass if neither call threw, since both texts would then be empty
    // and equal.
    EXPECT_FALSE(whole.empty());
    EXPECT_EQ(part, whole);
  }
  // Not a map, or the member twice: whole.
  EXPECT_FALSE(s->decode_but(bytes({0x92, 0x01, 0x02}), "data").kept);
  // When a key is repeated the later value counts, here 2. Keeping the bytes of the first would
  // store 1, so such a record is decoded whole.
  EXPECT_TRUE(as_whole(
      bytes({0x82, 0xa4, 'd', 'a', 't', 'a', 0x01, 0xa4, 'd', 'a', 't', 'a', 0x02}), false));
}

TEST(JsonSerializer, WritesAndReadsJsonText) {
  auto s = json_serializer();
  // The keys are deliberately not in alphabetical order, and the expected text has them as
  // entered, without blanks and with the umlaut and sharp s as plain UTF-8 instead of escapes.
  Value v = {{"profile_name", "http-default"}, {"zeta", 1}, {"alpha", {1.5, nullptr, "Grüße"}}};
  EXPECT_EQ(s->encode(v),
            "{\"profile_name\":\"http-default\",\"zeta\":1,\"alpha\":[1.5,null,\"Grüße\"]}");
  EXPECT_TRUE(same(s->decode(s->encode(v)), v));
  // Records written by other tools: whitespace and key order as they wrote them.
  EXPECT_TRUE(same(s->decode("{ \"b\" : 1,\n \"a\" : [true] }"), Value{{"b", 1}, {"a", {true}}}));
}

// Includes a record in the other serializer's format, so reading a store with the wrong one gives
// an error instead of a value.
TEST(JsonSerializer, BadTextRaisesAClearError) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"unterminated object", "{\"a\": 1"},
      {"not JSON", "profile"},
      {"MessagePack bytes", bytes({0x81, 0xa1, 'a', 0x01})},
      {"invalid UTF-8", "\"\xff\xfe\""},
      {"trailing text", "{} {}"},
  };
  auto s = json_serializer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      s->decode(c.text);
      ADD_FAILURE() << "decoded without an error";
    } catch (const SerializerError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Stored value is not valid JSON: "))
          << e.what();
    }
  }
}

// Copying or writing a value recurses: a record nested far deeper than any real one would
// overflow the stack there, so decoding refuses it. Brackets inside strings do not count.
TEST(JsonSerializer, NestingBeyond512IsRefused) {
  // For braces each level also writes a key to hold the next one: depth 2 around 1 gives
  // {"k":{"k":1}}.
  auto nested = [](int depth, char open, char close, const std::string& inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : std::string(1, open);
    s += inner;
    s.append(static_cast<std::size_t>(depth), close);
    return s;
  };
  auto s = json_serializer();
  EXPECT_NO_THROW(s->decode(nested(512, '[', ']', "1")));
  // 511 objects and the array inside them come to 512: both kinds count towards one depth.
  EXPECT_NO_THROW(s->decode(nested(511, '{', '}', "[1]")));
  // The text holds 100000 brackets, then an escaped quote and one more bracket. Taking that quote
  // for the end of the string would misjudge what follows.
  EXPECT_NO_THROW(s->decode("{\"a\": \"" + std::string(100000, '[') + "\\\"[\"}"));
  // One level too many of either kind is refused, and so is deep nesting that starts only after an
  // ordinary first member.
  for (const std::string& text :
       {nested(513, '[', ']', "1"), nested(513, '{', '}', "1"),
        "{\"endpoint\": \"tcp://h:1\", \"x\": " + nested(100000, '[', ']', "") + "}"}) {
    try {
      s->decode(text);
      ADD_FAILURE() << "decoded without an error";
    } catch (const SerializerError& e) {
      EXPECT_STREQ(e.what(), "Stored value nests arrays and objects more than 512 deep");
    }
  }
}

TEST(JsonSerializer, TextThatIsNotUtf8CannotBeWritten) {
  // The byte 0xff occurs nowhere in UTF-8, which JSON text has to be. The refusal comes as
  // SerializerError, the same type that bad input gives when decoding.
  EXPECT_THROW(json_serializer()->encode(Value("\xff")), SerializerError);
}

}  // namespace
}  // namespace zelkor
