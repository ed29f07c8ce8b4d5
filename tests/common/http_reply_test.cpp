#include "common/http_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor {
namespace {

// Feeds the lines as libcurl would, one header callback each.
HeaderFields fields_of(const std::vector<std::string>& lines, bool* complete = nullptr) {
  HttpReply reply;
  ReplyCollector collect(reply);
  for (std::string line : lines) {
    EXPECT_EQ(ReplyCollector::on_header(line.data(), 1, line.size(), &collect), line.size());
  }
  if (complete != nullptr) *complete = collect.head_complete();
  return reply.headers;
}

TEST(ReplyCollector, HeaderLinesTable) {
  struct Case {
    const char* label;
    std::vector<std::string> lines;
    HeaderFields fields;
    bool complete;
  };
  const Case cases[] = {
      {"fields in order, blanks trimmed",
       {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n", "X-A:b\r\n", "\r\n"},
       {{"Content-Type", "text/html"}, {"X-A", "b"}},
       true},
      {"blanks around name and value",
       {"HTTP/1.1 200 OK\r\n", "X-B \t:  v w \t\r\n", "\r\n"},
       {{"X-B", "v w"}},
       true},
      {"a continuation before any field is passed over",
       {"HTTP/1.1 200 OK\r\n", " \tX-B: v\r\n"},
       {},
       false},
      {"value holding a colon",
       {"HTTP/1.1 200 OK\r\n", "Location: http://h:1/p\r\n"},
       {{"Location", "http://h:1/p"}},
       false},
      {"empty value", {"HTTP/1.1 200 OK\r\n", "X-Empty:\r\n"}, {{"X-Empty", ""}}, false},
      {"folded continuation joined by one space",
       {"HTTP/1.1 200 OK\r\n", "X-Long: one\r\n", "  two \r\n", "\tthree\r\n", "\r\n"},
       {{"X-Long", "one two three"}},
       true},
      {"blank continuation adds nothing",
       {"HTTP/1.1 200 OK\r\n", "X-A: v\r\n", " \r\n"},
       {{"X-A", "v"}},
       false},
      {"a 1xx head is dropped for the final one",
       {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 204 No Content\r\n",
        "X-Final: 2\r\n", "\r\n"},
       {{"X-Final", "2"}},
       true},
      {"a new status line reopens the head",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"},
       {},
       false},
      {"a line without a colon is passed over",
       {"HTTP/1.1 200 OK\r\n", "garbage\r\n", "X-A: 1\r\n"},
       {{"X-A", "1"}},
       false},
      {"bare LF line ends", {"HTTP/1.1 200 OK\n", "X-A: 1\n", "\n"}, {{"X-A", "1"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool complete = false;
    EXPECT_EQ(fields_of(c.lines, &complete), c.fields);
    EXPECT_EQ(complete, c.complete);
  }
}

TEST(ReplyCollector, LookupIgnoresCaseAndTakesTheFirst) {
  HttpReply reply;
  reply.headers = {{"Set-Cookie", "a=1"}, {"content-type", "text/plain"}, {"SET-COOKIE", "b=2"}};
  EXPECT_EQ(reply.header("Content-Type"), "text/plain");
  EXPECT_EQ(reply.header("set-cookie"), "a=1");
  EXPECT_EQ(reply.header("Location"), std::nullopt);
  EXPECT_EQ(find_header(reply.headers, "SET-cookie"), &reply.headers[0].second);
  EXPECT_EQ(find_header(reply.headers, "content"), nullptr);
}

TEST(ReplyCollector, BoundsEndTheTransfer) {
  {
    SCOPED_TRACE("body: the bytes that fit are kept and the rest refused");
    HttpReply reply;
    ReplyCollector collect(reply, {.body_max = 5});
    std::string a = "abc", b = "defg";
    EXPECT_EQ(ReplyCollector::on_body(a.data(), 1, a.size(), &collect), 3u);
    EXPECT_FALSE(reply.body_cut);
    EXPECT_EQ(ReplyCollector::on_body(b.data(), 1, b.size(), &collect), 0u);
    EXPECT_EQ(reply.body, "abcde");
    EXPECT_TRUE(reply.body_cut);
  }
  {
    SCOPED_TRACE("body exactly at the bound is whole");
    HttpReply reply;
    ReplyCollector collect(reply, {.body_max = 3});
    std::string a = "abc";
    EXPECT_EQ(ReplyCollector::on_body(a.data(), 3, 1, &collect), 3u);
    EXPECT_FALSE(reply.body_cut);
  }
  {
    SCOPED_TRACE("head: every line counts, 1xx heads included");
    HttpReply reply;
    ReplyCollector collect(reply, {.head_max = 40});
    std::string status = "HTTP/1.1 100 Continue\r\n";  // 23 bytes
    std::string field = "X-Pad: 0123456789\r\n";       // 19 bytes
    EXPECT_EQ(ReplyCollector::on_header(status.data(), 1, status.size(), &collect), 23u);
    EXPECT_FALSE(collect.head_too_large());
    EXPECT_EQ(ReplyCollector::on_header(field.data(), 1, field.size(), &collect), 0u);
    EXPECT_TRUE(collect.head_too_large());
    EXPECT_TRUE(reply.headers.empty());
  }
}

}  // namespace
}  // namespace zelkor
