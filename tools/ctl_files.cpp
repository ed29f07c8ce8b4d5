/*
 * Reads check files, YAML or JSON, into lists of profile and endpoint records, and writes values
 * back as YAML text. Reading expands the paths to files, then passes each file to the reader for
 * its format, which hands records and problems to a FileReader; both formats fill the same
 * CheckFiles. Faults in the content are gathered as problems, with the line where it is known, so
 * that one run can report many of them. Names are compared across files last, once the lists are
 * complete. Writing is a separate recursion that shares the tests for null, true and false with
 * the YAML reader, so that such text gets quoted.
 */
#include "ctl_files.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/closest_key.h"
#include "common/text.h"

namespace zelkor::ctl {
namespace {

namespace fs = std::filesystem;

// The daemon decodes records nested at most 512 deep; a file adds two levels above its records.
constexpr int MAX_RECORD_NESTING = 512;
constexpr int MAX_FILE_NESTING = MAX_RECORD_NESTING + 2;
// Values one YAML file may expand to, aliases counted at every use: a few aliases of aliases
// would otherwise make a small file take all memory.
constexpr std::size_t MAX_YAML_VALUES = 5'000'000;

// Also the candidates for the "did you mean" hint. group_of_section and FileReader::record take
// whatever is not "profiles" for endpoints, so a third section would need changes there too.
const std::vector<std::string> SECTIONS = {"profiles", "endpoints"};

std::string group_of_section(const std::string& section) {
  return section == "profiles" ? "profile" : "endpoint";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The YAML core schema's decimal integer: an optional sign and digits.
bool is_integer_text(std::string_view s) {
  // A lone sign leaves no digits and is no integer, so "-" stays text. Leading zeros are allowed
  // and mean nothing: "010" is ten, not octal.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// The core schema's float: [-+]? ( . digits | digits ( . digits* )? ) ( [eE] [-+]? digits )?
bool is_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t whole = 0, fraction = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++whole;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++fraction;
  }
  // A dot needs a digit on at least one side: "1." and ".5" pass, "." and "-." do not.
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    // An exponent without digits, as in "1e" or "1e+", makes the whole thing text.
    if (exp == 0) return false;
  }
  // Leftover characters mean text: "1.2.3" stops at the second dot, with i at 3 of 5.
  return i == s.size();
}

// No sign is taken before the prefix: "0x1F" is a number, "-0x1F" is text, and so is a bare "0x".
bool is_hex_text(std::string_view s) {
  return s.size() > 2 && s.substr(0, 2) == "0x" &&
         std::all_of(s.begin() + 2, s.end(), [](char c) { return std::isxdigit(c) != 0; });
}

bool is_octal_text(std::string_view s) {
  return s.size() > 2 && s.substr(0, 2) == "0o" &&
         std::all_of(s.begin() + 2, s.end(), [](char c) { return c >= '0' && c <= '7'; });
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// The empty text is in the list because a key with nothing after it, as in "timeouts:", has the
// value null.
bool is_null_text(std::string_view s) { return one_of(s, {"", "~", "null", "Null", "NULL"}); }
bool is_true_text(std::string_view s) { return one_of(s, {"true", "True", "TRUE"}); }
bool is_false_text(std::string_view s) { return one_of(s, {"false", "False", "FALSE"}); }
// Kept apart from is_float_text because JSON has no number for these; plain() makes a problem of
// them instead of a value.
bool is_special_float(std::string_view s) {
  return one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                    ".nan", ".NaN", ".NAN"});
}

// An integer as JSON's reader makes it: unsigned when not negative, a float when it does not fit.
Value integer_value(std::string_view text, int base) {
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = text;
  // The sign comes off by hand: from_chars for an unsigned type accepts neither '-' nor '+'.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  // from_chars does not skip a "0x" or "0o" either. The callers have already tested that the
  // prefix is there.
  if (base != 10) digits.remove_prefix(2);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) return Value(n);
    // The negative side reaches one further than the positive: "-9223372036854775808" has n =
    // 2^63, and 0 - n wraps in unsigned arithmetic to the bits of INT64_MIN. One lower fails this
    // test and becomes a float below.
    if (n <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      return Value(static_cast<std::int64_t>(0 - n));
    }
  }
  return Value(std::strtod(std::string(text).c_str(), nullptr));
}

std::string where(const std::string& file, int line, int column = 0) {
  if (line <= 0) return file;
  if (column <= 0) return fmt::format("{}:{}", file, line);
  return fmt::format("{}:{}:{}", file, line, column);
}

// Tabs and line breaks are refused along with the other control characters; bytes from 0x80 up
// pass, so names may hold any UTF-8 letters.
bool control_free(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// What one file holds, gathered as it is read.
class FileReader {
 public:
  FileReader(std::string file, CheckFiles& out) : file_(std::move(file)), out_(out) {}

  void problem(int line, int column, const std::string& text) {
    out_.problems.push_back(fmt::format("{}: {}", where(file_, line, column), text));
  }

  // The top-level key of a section; false (with the problem noted) for any other.
  bool section(const std::string& key, int line) {
    if (std::find(SECTIONS.begin(), SECTIONS.end(), key) != SECTIONS.end()) return true;
    std::string text = fmt::format(
        "unknown top-level key {}; a file holds profiles: and endpoints:", quoted_key(key));
    if (auto near = closest_key(key, SECTIONS)) text += fmt::format(" (did you mean {}?)", *near);
    problem(line, 0, text);
    return false;
  }

  // The record's name, checked; empty (with the problem noted) when it cannot be one.
  std::string record_name(const std::string& section, const std::string& key, int line) {
    if (key.empty() || !valid_utf8(key) || !control_free(key)) {
      problem(line, 0,
              fmt::format("{}: {} is no record name (text without control characters is)", section,
                          quoted_key(key)));
      return {};
    }
    // A good name starts with its group, so it cannot be empty, and callers can take an empty
    // result as "no name".
    return group_of_section(section) + ":" + key;
  }

  void record(const std::string& section, std::string name, Value value, int line) {
    auto& into = section == "profiles" ? out_.profiles : out_.endpoints;
    into.push_back({std::move(name), std::move(value), file_, line});
  }

  // The key is shown as a JSON string, so that control characters appear as escapes. Invalid bytes
  // are replaced first because this plain dump() would throw on them.
  static std::string quoted_key(const std::string& key) {
    return Value(replace_invalid_utf8(key)).dump();
  }

  const std::string& file() const { return file_; }

 private:
  std::string file_;
  // Shared by the readers of all the files, which append to it; it must outlive them.
  CheckFiles& out_;
};

// ---- JSON ----

// The deepest nesting of arrays and objects in JSON text, strings skipped.
int json_depth(std::string_view text) {
  // Text that is not JSON may take depth below zero. That does not matter, as only the maximum is
  // returned and the parser reports the fault itself.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string and brackets after
        // it are still skipped.
        ++i;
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

// The line and column of a byte offset (1-based both).
std::pair<int, int> line_of(std::string_view text, std::size_t offset) {
  // An offset at or past the end gives the position after the last byte. Columns count bytes, so a
  // two-byte letter moves the column by two.
  offset = std::min(offset, text.size());
  int line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Keys given twice in one object, which JSON's reader would merge without a word. Each is noted
// with the path of its object.
class DuplicateKeys {
 public:
  // The parser calls this for its events as it reads. The frames mirror the objects and arrays now
  // open, the innermost last. Returning true keeps what was parsed, so the reading goes on and the
  // duplicates are judged afterwards.
  bool operator()(int, Value::parse_event_t event, Value& parsed) {
    using E = Value::parse_event_t;
    switch (event) {
      case E::object_start:
        // Must come before the push: element() counts in the innermost frame, which has to be the
        // array that holds this object.
        element();
        frames_.push_back({false, {}, {}, 0});
        break;
      case E::array_start:
        element();
        frames_.push_back({true, {}, {}, 0});
        break;
      case E::object_end:
      case E::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case E::key:
        if (!frames_.empty() && parsed.is_string()) {
          auto& f = frames_.back();
          // Kept for a repeated key as well, since path() needs the key whose value is being read
          // now.
          f.key = parsed.get<std::string>();
          if (!f.keys.insert(f.key).second) found.push_back({path(), f.key});
        }
        break;
      case E::value:
        element();
        break;
    }
    return true;
  }

  struct Found {
    std::string path;  // of the object holding the key; empty at the top
    std::string key;
  };
  std::vector<Found> found;

 private:
  struct Frame {
    bool array;
    std::set<std::string> keys;
    std::string key;
    // Elements of an array begun so far, so the one being read has the index count - 1.
    std::size_t count;
  };
  void element() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().count;
  }
  std::string path() const {
    std::string out;
    // The innermost frame is left out: it is the object holding the repeated key. If that object
    // is the second element of the list "a" in endpoint "web", the frames before it give
    // "endpoints/web/a/[1]".
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      if (!out.empty()) out += '/';
      const auto& f = frames_[i];
      out += f.array ? fmt::format("[{}]", f.count - 1) : f.key;
    }
    return out;
  }
  std::vector<Frame> frames_;
};

// A record path ("endpoints/web/timeouts") as the record and its key ("endpoint:web: timeouts").
std::string record_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // A path of one part is a section in which a record name is repeated; it has no record to name
  // and is returned as it is.
  if (parts.size() < 2 || std::find(SECTIONS.begin(), SECTIONS.end(), parts[0]) == SECTIONS.end()) {
    return path;
  }
  std::string out = group_of_section(parts[0]) + ":" + parts[1];
  // The first part after the record gets ": " and later ones "/":
  // "endpoints/web/timeouts/response" becomes "endpoint:web: timeouts/response".
  for (std::size_t i = 2; i < parts.size(); ++i) out += (i == 2 ? ": " : "/") + parts[i];
  return out;
}

void read_sections(FileReader& r, const Value& doc) {
  // Null counts as holding nothing, for the whole file as for a section below, and is no problem.
  // read_yaml keeps the same rule.
  if (doc.is_null()) return;
  if (!doc.is_object()) {
    r.problem(0, 0, "the file must hold one object with profiles and endpoints");
    return;
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!r.section(it.key(), 0)) continue;
    const Value& records = it.value();
    if (records.is_null()) continue;
    if (!records.is_object()) {
      r.problem(0, 0, fmt::format("{} must be an object of record names and records", it.key()));
      continue;
    }
    for (auto rec = records.begin(); rec != records.end(); ++rec) {
      std::string name = r.record_name(it.key(), rec.key(), 0);
      if (!name.empty()) r.record(it.key(), std::move(name), rec.value(), 0);
    }
  }
}

void read_json(FileReader& r, const std::string& text) {
  // Measured on the raw text, so that one nested too deep is refused before a value is built from
  // it.
  if (json_depth(text) > MAX_FILE_NESTING) {
    r.problem(0, 0,
              fmt::format("nests arrays and objects more than {} deep (a record may nest {})",
                          MAX_FILE_NESTING, MAX_RECORD_NESTING));
    return;
  }
  DuplicateKeys dups;
  Value doc;
  try {
    // std::ref is needed: the parser holds its callback by value, and the keys would be collected
    // in a copy while dups.found stayed empty.
    doc = Value::parse(text, std::ref(dups));
  } catch (const nlohmann::json::parse_error& e) {
    // The parser counts bytes from 1, line_of takes an offset from 0.
    auto [line, column] = line_of(text, e.byte > 0 ? e.byte - 1 : 0);
    std::string what = e.what();
    // The reader's own text after its position ("parse error at line 3, column 7: ...").
    if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    r.problem(line, column, what);
    return;
  } catch (const nlohmann::json::exception& e) {
    r.problem(0, 0, std::string("cannot be read as JSON: ") + e.what());
    return;
  }
  for (const auto& d : dups.found) {
    const std::string at = d.path.empty() ? "" : record_path(d.path) + ": ";
    r.problem(0, 0,
              fmt::format("{}key {} is given twice (the later one would replace the other)", at,
                          FileReader::quoted_key(d.key)));
  }
  // All duplicates have been reported by now. None of the file's records are used, since the
  // parsed value holds only one of the members that shared a key.
  if (!dups.found.empty()) return;
  read_sections(r, doc);
}

// ---- YAML ----

class YamlConverter {
 public:
  explicit YamlConverter(FileReader& r) : r_(r) {}

  // The value of a node; nothing (with the problems noted) when it cannot be one.
  std::optional<Value> value(const YAML::Node& node, const std::string& record) {
    // values_ is not reset with these: its limit is for the whole file, so one converter has to
    // serve all of a file's records.
    path_.clear();
    ok_ = true;
    Value v = convert(node, record, 0);
    if (!ok_) return std::nullopt;
    return v;
  }

  // A map's key as text; nothing (with the problem noted) for a key that is no scalar.
  std::optional<std::string> key(const YAML::Node& k, const std::string& at) {
    // Keys are taken as written, without the schema's types: the key 200 is the text "200". A null
    // key loses its spelling on the next line, so that ~ becomes "null".
    if (k.IsScalar()) return k.Scalar();
    if (k.IsNull()) return std::string(k.Tag() == "!" ? "" : "null");
    fail(k, at, "a key must be text, not a list or a map");
    return std::nullopt;
  }

 private:
  void fail(const YAML::Node& n, const std::string& record, const std::string& text) {
    ok_ = false;
    std::string at = record;
    // The first step follows ": " and the others "/": record "endpoint:web" with the steps "codes"
    // and "[1]" gives "endpoint:web: codes/[1]".
    for (const auto& p : path_) at += (at == record ? ": " : "/") + p;
    r_.problem(n.Mark().line + 1, 0, at.empty() ? text : at + ": " + text);
  }

  Value convert(const YAML::Node& n, const std::string& record, int depth) {
    if (++values_ > MAX_YAML_VALUES) {
      // Reported once, at the first value over the limit. Later values come back as null without a
      // look at their children, and ok_ is cleared so that their record is dropped too.
      if (values_ == MAX_YAML_VALUES + 1) {
        fail(n, record,
             fmt::format("the file expands to more than {} values (aliases of aliases?)",
                         MAX_YAML_VALUES));
      }
      ok_ = false;
      return Value();
    }
    switch (n.Type()) {
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return scalar(n, record);
      case YAML::NodeType::Sequence: {
        // The record's own map is at depth 0, so depths 0 to 511 make up the 512 levels allowed.
        if (depth >= MAX_RECORD_NESTING) return too_deep(n, record);
        Value out = Value::array();
        std::size_t i = 0;
        for (const auto& e : n) {
          path_.push_back(fmt::format("[{}]", i++));
          out.push_back(convert(e, record, depth + 1));
          path_.pop_back();
        }
        return out;
      }
      case YAML::NodeType::Map: {
        if (depth >= MAX_RECORD_NESTING) return too_deep(n, record);
        Value out = Value::object();
        for (const auto& kv : n) {
          auto k = key(kv.first, record);
          // A bad key or value does not end the loop, so that the record's other problems are
          // found in the same pass; ok_ remembers that the result is not to be used.
          if (!k) {
            ok_ = false;
            continue;
          }
          if (!valid_utf8(*k)) {
            fail(kv.first, record, "a key is not valid UTF-8");
            continue;
          }
          // This relies on yaml-cpp giving a repeated key as two separate pairs. The first value
          // stays, and the second is not converted.
          if (out.contains(*k)) {
            fail(kv.first, record,
                 fmt::format("key {} is given twice (the later one would replace the other)",
                             FileReader::quoted_key(*k)));
            continue;
          }
          path_.push_back(*k);
          out[*k] = convert(kv.second, record, depth + 1);
          path_.pop_back();
        }
        return out;
      }
      default:
        return Value();
    }
  }

  Value too_deep(const YAML::Node& n, const std::string& record) {
    fail(n, record, fmt::format("nests lists and maps more than {} deep", MAX_RECORD_NESTING));
    return Value();
  }

  // A scalar by the YAML core schema: quoted and block scalars are text, plain ones may be null,
  // true, false, integers or floats; an explicit standard tag says which.
  Value scalar(const YAML::Node& n, const std::string& record) {
    const std::string& s = n.Scalar();
    if (!valid_utf8(s)) {
      fail(n, record, "the text is not valid UTF-8");
      return Value();
    }
    const std::string& tag = n.Tag();
    constexpr std::string_view STD = "tag:yaml.org,2002:";
    // yaml-cpp tags quoted and block scalars "!" and plain ones "?", so "200" in quotes stays text
    // while a bare 200 goes to plain() and becomes an integer.
    if (tag == "!" || tag == std::string(STD) + "str") return Value(s);
    if (tag == "?" || tag.empty()) return plain(n, s, record);
    if (tag.starts_with(STD)) {
      const std::string kind = tag.substr(STD.size());
      Value v = plain(n, s, record);
      // The tag is checked against what the text would be without it. !!float 3 reads as an
      // integer, passes as a number and is made 3.0 below; !!int 3.5 reads as a float and fails.
      // An integer too big for 64 bits fails !!int as well, as integer_value makes it a float.
      const bool fits = (kind == "null" && v.is_null()) || (kind == "bool" && v.is_boolean()) ||
                        (kind == "int" && v.is_number_integer()) ||
                        (kind == "float" && v.is_number());
      if (fits) return kind == "float" ? Value(v.get<double>()) : v;
      fail(n, record, fmt::format("{} is no !!{}", FileReader::quoted_key(s), kind));
      return Value();
    }
    fail(n, record,
         fmt::format("the tag {} is not one this file format knows (!!str, !!int, "
                     "!!float, !!bool, !!null)",
                     FileReader::quoted_key(tag)));
    return Value();
  }

  Value plain(const YAML::Node& n, const std::string& s, const std::string& record) {
    if (is_null_text(s)) return Value();
    if (is_true_text(s)) return Value(true);
    if (is_false_text(s)) return Value(false);
    // Integers must be tested before floats, because "12" passes is_float_text too. "1e3" is no
    // integer text and becomes the float 1000.0; "0o17" becomes 15.
    if (is_integer_text(s)) return integer_value(s, 10);
    if (is_hex_text(s)) return integer_value(s, 16);
    if (is_octal_text(s)) return integer_value(s, 8);
    if (is_float_text(s)) return Value(std::strtod(s.c_str(), nullptr));
    if (is_special_float(s)) {
      fail(n, record, fmt::format("{} is no number JSON can hold; quote it to mean the text", s));
      return Value();
    }
    return Value(s);
  }

  FileReader& r_;
  std::vector<std::string> path_;
  std::size_t values_ = 0;
  bool ok_ = true;
};

void read_yaml(FileReader& r, const std::string& text) {
  std::vector<YAML::Node> docs;
  try {
    // LoadAll rather than Load, which would read the first document and say nothing of a second.
    docs = YAML::LoadAll(text);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion is a YAML::Exception itself, so its handler has to stand before the general
    // one.
    r.problem(e.mark.line + 1, e.mark.column + 1,
              fmt::format("nests lists and maps too deep for the reader (a record may nest {})",
                          MAX_RECORD_NESTING));
    return;
  } catch (const YAML::Exception& e) {
    // Marks count from 0. An unknown mark holds -1, which becomes 0 here, and where() then leaves
    // it out.
    r.problem(e.mark.line + 1, e.mark.column + 1, "syntax error: " + e.msg);
    return;
  }
  if (docs.size() > 1) {
    r.problem(docs[1].Mark().line + 1, 0,
              fmt::format("holds {} YAML documents; a file holds one", docs.size()));
    return;
  }
  // A file that is empty or holds only comments has no records and is no problem.
  if (docs.empty() || docs[0].IsNull()) return;
  const YAML::Node& doc = docs[0];
  if (!doc.IsMap()) {
    r.problem(doc.Mark().line + 1, 0, "the file must hold one map with profiles: and endpoints:");
    return;
  }
  YamlConverter conv(r);
  std::set<std::string> sections;
  for (const auto& kv : doc) {
    const int line = kv.first.Mark().line + 1;
    auto section = conv.key(kv.first, "");
    if (!section || !r.section(*section, line)) continue;
    // Noted before the section's value is looked at, so that a second one is a problem even when
    // the first was empty.
    if (!sections.insert(*section).second) {
      r.problem(line, 0, fmt::format("{} is given twice", *section));
      continue;
    }
    const YAML::Node& records = kv.second;
    if (records.IsNull()) continue;
    if (!records.IsMap()) {
      r.problem(records.Mark().line + 1, 0,
                fmt::format("{} must be a map of record names to records", *section));
      continue;
    }
    std::set<std::string> names;
    for (const auto& rec : records) {
      const int rec_line = rec.first.Mark().line + 1;
      auto key = conv.key(rec.first, *section);
      if (!key) continue;
      std::string name = r.record_name(*section, *key, rec_line);
      if (name.empty()) continue;
      if (!names.insert(name).second) {
        r.problem(rec_line, 0, fmt::format("{} is given twice", name));
        continue;
      }
      // A record with a problem is left out, but its name stays in `names` and the loop goes on to
      // the next record.
      if (auto v = conv.value(rec.second, name)) r.record(*section, name, std::move(*v), rec_line);
    }
  }
}

// ---- the files ----

bool is_json_file(const fs::path& p) { return p.extension() == ".json"; }

// The case must match: web.YAML is passed over in a directory. A file named directly is not put to
// this test.
bool is_check_file(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".yaml" || ext == ".yml" || ext == ".json";
}

bool hidden(const fs::path& p) {
  const std::string name = p.filename().string();
  return !name.empty() && name[0] == '.';
}

// The files of the paths in order: a directory's check files sorted by path.
std::vector<std::string> expand(const std::vector<std::string>& paths, CheckFiles& out) {
  std::vector<std::string> files;
  std::set<fs::path> seen;
  auto add = [&](const fs::path& p) {
    std::error_code ec;
    // Files are told apart by resolved path, so one given both by itself and through its directory
    // or a link is read once, under the name met first. Otherwise its records would be reported as
    // duplicates of themselves. If the path cannot be resolved, it is compared as given.
    fs::path canonical = fs::weakly_canonical(p, ec);
    if (seen.insert(ec ? p : canonical).second) files.push_back(p.string());
  };
  for (const auto& path : paths) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
      out.problems.push_back(fmt::format("{}: no such file or directory", path));
      continue;
    }
    if (!fs::is_directory(status)) {
      add(path);
      continue;
    }
    std::vector<fs::path> found;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // A hidden directory must be kept from being entered, or files inside it with ordinary names
      // would be found. The path given by the caller is not tested, so a hidden directory can be
      // named on purpose.
      if (hidden(it->path())) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && is_check_file(it->path())) found.push_back(it->path());
    }
    // An error in opening the directory or in going on through it ends the loop. What was found so
    // far is dropped, so that a directory listed in part does not pass for a complete one.
    if (ec) {
      out.problems.push_back(fmt::format("{}: cannot list the directory: {}", path, ec.message()));
      continue;
    }
    if (found.empty()) {
      out.problems.push_back(fmt::format("{}: holds no .yaml, .yml or .json file", path));
      continue;
    }
    // A directory is listed in no set order; sorting keeps the order of records, and which of two
    // duplicates is named as the first, the same from run to run.
    std::sort(found.begin(), found.end());
    for (const auto& f : found) add(f);
  }
  return files;
}

// A record name given in two files, or twice in one.
void note_duplicates(CheckFiles& out) {
  for (auto* group : {&out.profiles, &out.endpoints}) {
    // The pointers lead into the group's vector, so nothing may be added to it in this loop; only
    // out.problems grows.
    std::map<std::string, const FileRecord*> first;
    for (const auto& rec : *group) {
      // emplace leaves the first record in place, so a third copy is reported against the first,
      // not the second.
      auto [it, fresh] = first.emplace(rec.name, &rec);
      if (fresh) continue;
      out.problems.push_back(fmt::format("{}: {} is given in {} as well", where(rec.file, rec.line),
                                         rec.name, where(it->second->file, it->second->line)));
    }
  }
}

// ---- YAML writing ----

bool plain_safe(const std::string& s) {
  if (s.empty()) return false;
  const auto first = static_cast<unsigned char>(s[0]);
  // Starting with a letter or underscore rules out text that could read as a number: "200", "-1"
  // and ".5" get quotes.
  if (!(std::isalpha(first) || s[0] == '_')) return false;
  for (unsigned char c : s) {
    // Spaces, ':', '#', ',' and brackets are not in the set, so unquoted text cannot end early as
    // a key or inside a flow list.
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
  }
  // Words that YAML readers (this one, or older ones) take for something other than text.
  static const std::set<std::string> words = {"y",  "Y",  "n",  "N",  "yes", "Yes", "YES", "no",
                                              "No", "NO", "on", "On", "ON",  "off", "Off", "OFF"};
  return !is_null_text(s) && !is_true_text(s) && !is_false_text(s) && !words.count(s);
}

// Double-quoted text: JSON's escapes, which YAML reads the same, and escapes for the characters
// that a YAML stream may not hold as they are or would read as line breaks.
std::string quoted(const std::string& s) {
  // Invalid UTF-8 becomes U+FFFD here, so that the decoding below meets whole sequences.
  const std::string json = Value(s).dump(-1, ' ', false, Value::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const auto c = static_cast<unsigned char>(json[i]);
    // JSON leaves this character as it is, and \x is an escape that YAML has and JSON lacks.
    if (c == 0x7f) {
      out += "\\x7F";
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(std::string_view(json).substr(i));
      // At least one byte is taken, as a length of 0 would keep the loop at the same place for
      // good.
      const std::string_view seq = std::string_view(json).substr(i, std::max<std::size_t>(len, 1));
      std::uint32_t cp = 0;
      if (len == 2) cp = ((c & 0x1f) << 6) | (json[i + 1] & 0x3f);
      if (len == 3) {
        cp = ((c & 0x0f) << 12) | ((json[i + 1] & 0x3f) << 6) | (json[i + 2] & 0x3f);
      }
      if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
        out += fmt::format("\\u{:04X}", cp);
      } else {
        out += seq;
      }
      i += seq.size();
      continue;
    }
    out += json[i++];
  }
  return out;
}

std::string yaml_key(const std::string& key) { return plain_safe(key) ? key : quoted(key); }

std::string yaml_scalar(const Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return plain_safe(s) ? s : quoted(s);
  }
  // Bytes are written as text and will be a string, not binary, when the file is read.
  if (v.is_binary()) return quoted(std::string(v.get_binary().begin(), v.get_binary().end()));
  // A float keeps its type this way: 1.0 is written "1.0", which is_integer_text refuses and
  // is_float_text accepts.
  return v.dump();  // null, true, false and numbers as JSON writes them
}

// A list of scalars short enough for one line is written as a flow list: [200, 302].
constexpr std::size_t FLOW_LIST_MAX = 72;

std::optional<std::string> flow_list(const Value& v) {
  // Nothing is returned for an empty list, for one that holds a list or an object, or for one too
  // long; is_block tells these cases apart.
  if (!v.is_array() || v.empty()) return std::nullopt;
  std::string out = "[";
  for (const auto& e : v) {
    if (e.is_object() || e.is_array()) return std::nullopt;
    if (out.size() > 1) out += ", ";
    out += yaml_scalar(e);
    // Tested before the "]" is added, so the longest list takes 73 characters.
    if (out.size() > FLOW_LIST_MAX) return std::nullopt;
  }
  return out + "]";
}

// Empty objects and lists are no blocks: a key followed by no lines would read back as null, so
// write_after writes {} or [] for them.
bool is_block(const Value& v) {
  return (v.is_object() || v.is_array()) && !v.empty() && !flow_list(v);
}

// Declared ahead because write_after and write_block call each other.
void write_block(std::string& out, const Value& v, int indent, bool continues_line);

// A map's member or a sequence's entry after its "key:" or "-".
void write_after(std::string& out, const Value& v, int indent) {
  if (!is_block(v)) {
    out += ' ';
    auto flow = flow_list(v);
    out += flow ? *flow : v.is_object() ? "{}" : v.is_array() ? "[]" : yaml_scalar(v);
    out += '\n';
    return;
  }
  out += '\n';
  // An object {"a": {"b": 1}} gives the line "a:" and below it "b: 1", indented by two.
  write_block(out, v, indent + 2, false);
}

// A block map or sequence at `indent`; with `continues_line` its first line follows a "- " that
// is already written.
void write_block(std::string& out, const Value& v, int indent, bool continues_line) {
  bool first = true;
  auto pad = [&] {
    // Only the first line can do without the indent; once `first` is cleared, each further member
    // or entry gets it.
    if (!(first && continues_line)) out.append(static_cast<std::size_t>(indent), ' ');
    first = false;
  };
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      pad();
      out += yaml_key(it.key());
      out += ':';
      write_after(out, it.value(), indent);
    }
    return;
  }
  for (const auto& e : v) {
    pad();
    out += '-';
    if (is_block(e)) {
      out += ' ';
      // The entry's first line stands beside the dash and the others line up with it, as the 2
      // added is the width of "- ": [{"a": 1, "b": 2}] gives "- a: 1" and then "  b: 2".
      write_block(out, e, indent + 2, true);
    } else {
      write_after(out, e, indent);
    }
  }
}

}  // namespace

CheckFiles read_check_files(const std::vector<std::string>& paths) {
  CheckFiles out;
  for (const auto& file : expand(paths, out)) {
    // Listed before it is opened, so a file that cannot be read is among them too.
    out.files.push_back(file);
    FileReader reader(file, out);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      reader.problem(0, 0, fmt::format("cannot read the file: {}", std::strerror(errno)));
      continue;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      reader.problem(0, 0, "cannot read the file");
      continue;
    }
    // Any file not named .json is read as YAML, whatever its extension, which matters for files
    // named directly.
    if (is_json_file(file)) {
      read_json(reader, text.str());
    } else {
      read_yaml(reader, text.str());
    }
  }
  note_duplicates(out);
  return out;
}

std::string yaml_text(const Value& v) {
  std::string out;
  if (is_block(v)) {
    write_block(out, v, 0, false);
  } else {
    // Takes short flow lists and empty objects or lists as well as scalars: [200, 302] comes out
    // as one line.
    write_after(out, v, 0);
    out.erase(0, 1);  // no blank before a document that is one scalar
  }
  return out;
}

}  // namespace zelkor::ctl
