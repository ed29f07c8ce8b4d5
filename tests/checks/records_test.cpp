#include "checks/records.h"

#include <gtest/gtest.h>

namespace zelkor {
namespace {

// A queued item must come back as the record the pass read: same keys in the same order, same
// types, the same text when written out (the state record, the alert and the metric line are
// built from it).
TEST(QueuedCheck, UnpacksToTheRecordThatWasPacked) {
  const char* records[] = {
      R"({"endpoint":"http://a/","check_profile":"web"})",
      R"({"z":1,"a":2,"m":{"y":[1,2,{"b":null}],"x":true}})",
      R"({"retries":18446744073709551615,"neg":-9223372036854775808,"zero":0,"minus":-1})",
      R"({"f":1.5,"g":0.1,"h":1e300,"i":-2.5e-10,"j":3.0})",
      R"({"text":"caf\u00e9 \u2603 \ud83d\ude00","esc":"a\"b\\c\nd\u0000e","empty":""})",
      R"({"enabled":"true","list":[],"obj":{},"nested":[[[[[]]]]]})",
  };
  for (const char* text : records) {
    SCOPED_TRACE(text);
    const Value record = Value::parse(text);
    auto queued = pack_work_item("endpoint:a", record);
    EXPECT_EQ(queued->name, "endpoint:a");
    auto item = unpack_work_item(*queued);
    EXPECT_EQ(item->name, "endpoint:a");
    ASSERT_TRUE(item->config);
    EXPECT_EQ(*item->config, record);
    EXPECT_EQ(item->config->dump(), record.dump());
    // Integer kinds survive: the text of a number written back is the one read.
    for (auto it = record.begin(); it != record.end(); ++it) {
      EXPECT_EQ((*item->config)[it.key()].type(), it.value().type()) << it.key();
    }
  }
}

TEST(QueuedCheck, TheItemOutlivesThePackedForm) {
  std::shared_ptr<const WorkItem> item;
  {
    auto queued = pack_work_item("endpoint:b", Value{{"endpoint", "tcp://h:1"}});
    item = unpack_work_item(*queued);
  }
  EXPECT_EQ((*item->config)["endpoint"], "tcp://h:1");
  EXPECT_EQ(item->name, "endpoint:b");
}

}  // namespace
}  // namespace zelkor
