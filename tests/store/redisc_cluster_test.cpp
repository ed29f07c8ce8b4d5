// The hash slot of a key, against the server's own answer.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "store/redis_slots.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

TEST(RedisKeySlot, AgreesWithTheServer) {
  EXPECT_EQ(crc16_xmodem("123456789"), 0x31C3);  // the CRC's published check value

  test::RedisServer server({"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                            "--cluster-port", std::to_string(test::free_port())});
  const std::string keys[] = {
      "",
      "foo",
      "{}",
      "{}foo",
      "foo{}",
      "{a}{b}",
      "{b}{a}",
      "foo{}{bar}",
      "foo{{bar}}zap",
      "foo{bar}{zap}",
      "{user1000}.following",
      "{user1000}.followers",
      "a{b",
      "a}b{c}",
      "}{x}",
      "{",
      "}",
      "{{}}",
      std::string("bin\0\xff{\x01\x02}", 9),
      std::string("{\0}", 3),
      std::string("\xff\xfe\xfd", 3),
      "zelkor:state:endpoint:web-1",
      std::string(1000, 'k'),
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(testing::PrintToString(key));
    auto r = server.command({"CLUSTER", "KEYSLOT", key});
    ASSERT_EQ(r.type, REDIS_REPLY_INTEGER) << r.str;
    EXPECT_EQ(redis_key_slot(key), r.integer);
  }
}

}  // namespace
}  // namespace zelkor
