#include "checks/http_json.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "checks/pattern_cache.h"
#include "checks/request_fields.h"

namespace zelkor::http {

namespace {

// The longest text of a found value that a verdict quotes; more is cut at a character's start.
constexpr std::size_t SHOWN_MAX = 200;
// The parser's events between two looks at the budget's deadline.
constexpr std::size_t EVENTS_PER_LOOK = 1024;

const char* const KINDS[] = {"equals", "matches", "exists"};

// A found value as a verdict quotes it: compact JSON, cut to SHOWN_MAX bytes.
std::string shown(const Value& v) {
  std::string s = quoted(v);
  if (s.size() <= SHOWN_MAX) return s;
  std::size_t cut = SHOWN_MAX;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s + "...";
}

// The pointer as a verdict names it.
std::string named(const JsonCondition& c) { return c.pointer.empty() ? "The body" : c.pointer; }

// What a pattern is searched in: text as itself, anything else as compact JSON.
std::string text_form(const Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return quoted(v);
}

// Builds the value of one subtree from the parser's events.
class TreeBuilder {
 public:
  void add(Value v) { (void)place(std::move(v)); }
  void open(Value container) { stack_.push_back(place(std::move(container))); }
  void key(std::string k) { key_ = std::move(k); }
  // True when the container just closed was the subtree's own.
  bool close() {
    stack_.pop_back();
    return stack_.empty();
  }
  Value take() { return std::move(root_); }

 private:
  // Members of the same name: the last one's value stands, as in any reading of the whole body.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Value& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  Value root_;
  std::vector<Value*> stack_;  // the open containers; the top one's elements never move
  std::string key_;
};

// The value `tokens` lead to from `v`, from token `from` on; null when there is none.
const Value* resolve(const Value& v, const std::vector<std::string>& tokens, std::size_t from) {
  const Value* at = &v;
  for (std::size_t i = from; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (at->is_object()) {
      auto it = at->find(t);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An index is written in decimal without leading zeros; "-" names no element.
      if (t.empty() || t.size() > 19 || (t.size() > 1 && t[0] == '0')) return nullptr;
      std::uint64_t n = 0;
      for (char ch : t) {
        if (ch < '0' || ch > '9') return nullptr;
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
      }
      if (n >= at->size()) return nullptr;
      at = &(*at)[static_cast<std::size_t>(n)];
    } else {
      return nullptr;
    }
  }
  return at;
}

// The parser's events turned into the values the conditions' pointers lead to. Outside the
// values it keeps it holds only the path to the current value and, per open container, the
// conditions that may still lead into it.
class ConditionReader {
 public:
  enum class Stop { none, too_deep, out_of_time, not_json };

  ConditionReader(const std::vector<JsonCondition>& conditions, const SearchBudget& budget)
      : conditions_(conditions), budget_(budget), found_(conditions.size()) {
    for (std::uint32_t i = 0; i < conditions.size(); ++i) everything_.push_back(i);
  }

  // What each condition's pointer leads to, once the body has been read.
  std::vector<std::optional<Value>>& found() { return found_; }
  Stop stop() const { return stop_; }
  const std::string& parse_error() const { return parse_error_; }

  // The parser's interface.
  bool null() { return scalar(Value(nullptr)); }
  bool boolean(bool b) { return scalar(Value(b)); }
  bool number_integer(std::int64_t n) { return scalar(Value(n)); }
  bool number_unsigned(std::uint64_t n) { return scalar(Value(n)); }
  bool number_float(double d, const std::string&) { return scalar(Value(d)); }
  bool string(std::string& s) { return scalar(Value(std::move(s))); }
  bool binary(Value::binary_t& b) { return scalar(Value::binary(std::move(b))); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (!tick()) return false;
    if (capturing_) {
      builder_.key(std::move(k));
    } else {
      frames_.back().key = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The library's own prefix ("[json.exception.parse_error.101] ") says nothing to operators.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    parse_error_ = std::string(what);
    stop_ = Stop::not_json;
    return false;
  }

 private:
  struct Frame {
    bool array = false;
    std::size_t index = 0;            // of the next element
    std::string key;                  // of the member being read
    std::vector<std::uint32_t> live;  // conditions whose pointer goes on into this container
  };

  bool tick() {
    if (++events_ % EVENTS_PER_LOOK == 0 && budget_.past_deadline()) {
      stop_ = Stop::out_of_time;
      return false;
    }
    return true;
  }

  // The conditions whose pointer leads to the value that begins now: those that name it, and
  // those that go on below it. What they found before is forgotten: of two members of the same
  // name the last one counts.
  void arrive() {
    targets_.clear();
    deeper_.clear();
    const std::vector<std::uint32_t>* live = &everything_;
    const std::string* token = nullptr;
    const std::size_t level = frames_.size();
    if (level > 0) {
      Frame& parent = frames_.back();
      live = &parent.live;
      if (live->empty()) return;
      if (parent.array) {
        index_token_ = std::to_string(parent.index);
        token = &index_token_;
      } else {
        token = &parent.key;
      }
    }
    for (std::uint32_t c : *live) {
      const std::vector<std::string>& tokens = conditions_[c].tokens;
      if (level > 0 && tokens[level - 1] != *token) continue;
      found_[c].reset();
      (tokens.size() == level ? targets_ : deeper_).push_back(c);
    }
  }

  // A value of the current container is complete.
  void advance() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }

  bool scalar(Value v) {
    if (!tick()) return false;
    if (capturing_) {
      builder_.add(std::move(v));
      return true;
    }
    arrive();
    for (std::uint32_t c : targets_) found_[c] = v;
    advance();
    return true;
  }

  bool open(Value container) {
    if (!tick()) return false;
    if (++depth_ > JSON_MAX_DEPTH) {
      stop_ = Stop::too_deep;
      return false;
    }
    if (capturing_) {
      builder_.open(std::move(container));
      return true;
    }
    const bool array = container.is_array();
    arrive();
    if (!targets_.empty()) {
      // The whole subtree is kept; pointers that go on below it are followed in it at its end.
      capturing_ = true;
      capture_level_ = frames_.size();
      capture_targets_ = targets_;
      capture_deeper_ = deeper_;
      builder_.open(std::move(container));
      return true;
    }
    frames_.push_back({.array = array, .live = deeper_});
    return true;
  }

  bool close() {
    if (!tick()) return false;
    --depth_;
    if (capturing_) {
      if (!builder_.close()) return true;
      capturing_ = false;
      const Value kept = builder_.take();
      for (std::uint32_t c : capture_deeper_) {
        if (const Value* v = resolve(kept, conditions_[c].tokens, capture_level_)) found_[c] = *v;
      }
      for (std::uint32_t c : capture_targets_) found_[c] = kept;
      advance();
      return true;
    }
    frames_.pop_back();
    advance();
    return true;
  }

  const std::vector<JsonCondition>& conditions_;
  const SearchBudget& budget_;
  std::vector<std::optional<Value>> found_;
  std::vector<std::uint32_t> everything_;
  Stop stop_ = Stop::none;
  std::string parse_error_;
  std::size_t events_ = 0;
  std::size_t depth_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> targets_, deeper_;
  std::string index_token_;
  bool capturing_ = false;
  std::size_t capture_level_ = 0;
  std::vector<std::uint32_t> capture_targets_, capture_deeper_;
  TreeBuilder builder_;
};

// The text of a condition that failed over `found` (null: the pointer leads nowhere); nothing
// when it held.
std::optional<std::string> judge(const JsonCondition& c, const Value* found, SearchBudget& budget) {
  if (found == nullptr) {
    if (c.kind == JsonCondition::Kind::exists && !c.exists) return std::nullopt;
    return fmt::format("{} does not exist", named(c));
  }
  switch (c.kind) {
    case JsonCondition::Kind::exists:
      if (c.exists) return std::nullopt;
      return fmt::format("{} is {}, expected it not to exist", named(c), shown(*found));
    case JsonCondition::Kind::equals:
      if (json_equal(*found, *c.expected)) return std::nullopt;
      return fmt::format("{} is {}, expected {}", named(c), shown(*found), shown(*c.expected));
    case JsonCondition::Kind::matches:
      if (c.pattern->search(text_form(*found), budget)) return std::nullopt;
      return fmt::format("{} is {}, which does not match {}", named(c), shown(*found),
                         quoted(Value(c.pattern_text)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> json_pointer_tokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') return std::nullopt;
  for (std::size_t i = 1;; ++i) {
    std::string token;
    for (; i < pointer.size() && pointer[i] != '/'; ++i) {
      if (pointer[i] != '~') {
        token += pointer[i];
        continue;
      }
      if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) {
        return std::nullopt;
      }
      token += pointer[++i] == '0' ? '~' : '/';
    }
    tokens.push_back(std::move(token));
    if (i >= pointer.size()) return tokens;
  }
}

JsonChecks read_json_checks(const Value& list, std::vector<std::string>& problems) {
  JsonChecks out;
  out.present = true;
  if (!list.is_array()) {
    problems.push_back("json_checks must be a list of conditions");
    return out;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Value& entry = list[i];
    const std::string where = fmt::format("json_checks[{}]", i);
    if (!entry.is_object()) {
      problems.push_back(fmt::format(
          "{} must be an object with a pointer and one of equals, matches, exists", where));
      continue;
    }
    const std::size_t before = problems.size();
    JsonCondition c;
    auto pointer = entry.find("pointer");
    if (pointer == entry.end()) {
      problems.push_back(fmt::format("{}/pointer is missing", where));
    } else if (!pointer->is_string()) {
      problems.push_back(fmt::format("{}/pointer must be a JSON pointer (text)", where));
    } else {
      c.pointer = pointer->get<std::string>();
      auto tokens = json_pointer_tokens(c.pointer);
      if (tokens) {
        c.tokens = std::move(*tokens);
      } else {
        problems.push_back(fmt::format(
            "{}/pointer {} is not a JSON pointer (it is empty or starts with \"/\", and each \"~\" "
            "is followed by 0 or 1)",
            where, quoted(*pointer)));
      }
    }
    int kinds = 0;
    for (const char* k : KINDS) kinds += entry.contains(k) ? 1 : 0;
    if (kinds != 1) {
      problems.push_back(fmt::format("{} must have exactly one of equals, matches, exists", where));
    } else if (auto v = entry.find("equals"); v != entry.end()) {
      c.kind = JsonCondition::Kind::equals;
      c.expected = &*v;
    } else if (auto m = entry.find("matches"); m != entry.end()) {
      c.kind = JsonCondition::Kind::matches;
      if (!m->is_string()) {
        problems.push_back(fmt::format("{}/matches must be a pattern (text)", where));
      } else {
        c.pattern_text = m->get<std::string>();
        try {
          c.pattern = compiled_pattern(c.pattern_text, Regex::Mode::text);
        } catch (const InvalidPatternError& e) {
          problems.push_back(
              fmt::format("{}/matches {} does not compile: {}", where, quoted(*m), e.what()));
        }
      }
    } else {
      const Value& e = entry.at("exists");
      c.kind = JsonCondition::Kind::exists;
      if (!e.is_boolean()) {
        problems.push_back(fmt::format("{}/exists must be true or false", where));
      } else {
        c.exists = e.get<bool>();
      }
    }
    if (problems.size() == before) out.conditions.push_back(std::move(c));
  }
  return out;
}

JsonOutcome run_json_checks(const JsonChecks& checks, std::string_view text, SearchBudget& budget) {
  JsonOutcome out;
  if (checks.conditions.empty()) return out;
  ConditionReader reader(checks.conditions, budget);
  (void)Value::sax_parse(text.data(), text.data() + text.size(), &reader);
  switch (reader.stop()) {
    case ConditionReader::Stop::none:
      break;
    case ConditionReader::Stop::out_of_time:
      throw RegexError("time limit reached");
    case ConditionReader::Stop::too_deep:
      out.failure = fmt::format("The body nests deeper than {} levels", JSON_MAX_DEPTH);
      return out;
    case ConditionReader::Stop::not_json:
      out.failure = "The body is not JSON: " + reader.parse_error();
      return out;
  }
  std::vector<bool> held;
  held.reserve(checks.conditions.size());
  for (std::size_t i = 0; i < checks.conditions.size(); ++i) {
    const std::optional<Value>& found = reader.found()[i];
    auto failed = judge(checks.conditions[i], found ? &*found : nullptr, budget);
    held.push_back(!failed);
    if (failed && !out.failure) out.failure = std::move(failed);
  }
  out.held = std::move(held);
  return out;
}

bool json_equal(const Value& a, const Value& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_structured() || b.is_structured()) return false;
  return a == b;
}

}  // namespace zelkor::http
