#include "checks/request_fields.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace zelkor {
namespace {

// What get() raises, as "<error type>: <text>"; empty for a value.
template <typename T>
std::string raised(const Field<T>& field) {
  try {
    (void)field.get();
  } catch (const MissingEntry& e) {
    return std::string("MissingEntry: ") + e.what();
  } catch (const InvalidArgument& e) {
    return std::string("InvalidArgument: ") + e.what();
  }
  return "";
}

const Value REQUEST = Value::parse(R"({"a": {"b": 1, "c": {"d": null}}, "t": "x"})");

// A check raises what a lookup of the first absent key raises, and the operator is told where
// the path broke off.
TEST(RequestReaderNeed, TheFirstKeyMissingOrUnderANonObject) {
  struct Case {
    RequestReader::Path path;
    const char* fault;  // null: found
    const char* note;   // null: nothing noted
  };
  const Case cases[] = {
      {{"a", "c", "d"}, nullptr, nullptr},
      {{"x"}, "'x'", "x is missing"},
      {{"a", "x", "y"}, "'x'", "a/x is missing"},
      {{"a", "b", "y"}, "'y'", "a/b must be an object"},
      {{"t", "y", "z"}, "'y'", "t must be an object"},
      {{"a", "c", "d", "e"}, "'e'", "a/c/d must be an object"},
  };
  for (const auto& c : cases) {
    const std::string where = RequestReader::join(c.path);
    SCOPED_TRACE(where);
    RequestReader reader(REQUEST);
    const Field<const Value*> got = reader.need(c.path);
    EXPECT_EQ(reader.take(),
              c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{});
    if (!c.fault) {
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(got.get()->is_null());
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.fault()->kind, RequestFault::Kind::missing);
    EXPECT_EQ(got.fault()->text, c.fault);
    EXPECT_EQ(raised(got), std::string("MissingEntry: ") + c.fault);
    // Unnoted, the same fault and nothing to show.
    RequestReader quiet(REQUEST);
    EXPECT_EQ(quiet.need(c.path, false).fault()->text, c.fault);
    EXPECT_TRUE(quiet.take().empty());
  }
}

// A missing object is met once for every key read under it: one problem for the operator.
TEST(RequestReaderNeed, EachNoteOnceInTheOrderFirstNoted) {
  RequestReader reader(REQUEST);
  reader.need({"timeouts", "response"});
  reader.need({"a", "b", "x"});
  reader.need({"timeouts", "connect"});
  reader.need({"timeouts"});
  reader.note("a/b must be an object");
  EXPECT_EQ(reader.take(),
            (std::vector<std::string>{"timeouts is missing", "a/b must be an object"}));
}

TEST(RequestField, GetRaisesItsFault) {
  EXPECT_EQ(raised(Field<int>(RequestFault::missing_key("retries"))), "MissingEntry: 'retries'");
  EXPECT_EQ(raised(Field<int>(RequestFault::invalid("retries must be a number"))),
            "InvalidArgument: retries must be a number");
  const Field<int> value(7);
  EXPECT_TRUE(value.ok());
  EXPECT_EQ(raised(value), "");
  EXPECT_EQ(value.get(), 7);
}

TEST(RequestReaderOptional, NullWithNothingNoted) {
  RequestReader reader(REQUEST);
  ASSERT_NE(reader.optional({"a", "b"}), nullptr);
  EXPECT_EQ(*reader.optional({"a", "b"}), 1);
  EXPECT_EQ(reader.optional({"x"}), nullptr);
  EXPECT_EQ(reader.optional({"a", "b", "c"}), nullptr);
  EXPECT_TRUE(reader.take().empty());
}

}  // namespace
}  // namespace zelkor
