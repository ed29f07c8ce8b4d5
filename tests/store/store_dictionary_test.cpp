/*
 * Pins down the in-memory store through its public calls: the order of its keys, values that come
 * back unchanged and as copies, and the exception raised for absent names. Every test builds its
 * own store, so no state passes between them.
 */
#include "store/store_dictionary.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace zelkor {
namespace {

TEST(DictionaryStore, KeysFollowFirstInsertion) {
  DictionaryStore s;
  s.set("endpoint:c", 1);
  s.set("endpoint:a", 2);
  s.set("endpoint:b", 3);
  s.set("endpoint:c", 4);  // stored again: keeps its place
  EXPECT_EQ(s.keys("endpoint"),
            (std::vector<std::string>{"endpoint:c", "endpoint:a", "endpoint:b"}));
  EXPECT_EQ(s.get("endpoint:c"), Value(4));
  s.del("endpoint:a");
  s.set("endpoint:a", 5);  // deleted and stored again: moves to the end
  EXPECT_EQ(s.keys("endpoint"),
            (std::vector<std::string>{"endpoint:c", "endpoint:b", "endpoint:a"}));
  EXPECT_EQ(s.size(), 3u);
}

TEST(DictionaryStore, HoldsValuesExactlyAndHandsOutCopies) {
  DictionaryStore s({.prefix = "mem"});
  Value v = {{"id", bytes_value("x")}, {"t", 5.0}, {"n", nullptr}};
  EXPECT_TRUE(s.set("endpoint:x", v));
  auto got = s.get("endpoint:x");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, v);
  // Numbers compare by value, so an integer 5 would pass the equality above; the type needs its
  // own check.
  EXPECT_TRUE((*got)["t"].is_number_float());
  (*got)["t"] = 6.0;
  EXPECT_EQ(s.get("endpoint:x"), v);
}

TEST(DictionaryStore, MissingNamesRaiseMissingEntry) {
  DictionaryStore s;
  try {
    s.get("endpoint:none");
    // Reached only if get() returns. The try block is there to read the text, which carries the
    // full key.
    ADD_FAILURE() << "no error";
  } catch (const MissingEntry& e) {
    EXPECT_STREQ(e.what(), "store:endpoint:none");
  }
  EXPECT_THROW(s.del("endpoint:none"), MissingEntry);
  EXPECT_EQ(s.exists("endpoint:none"), 0);
  EXPECT_TRUE(s.keys("endpoint").empty());
}

}  // namespace
}  // namespace zelkor
