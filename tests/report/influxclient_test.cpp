/*
 * Checks an InfluxDB client from the text of one value up to whole batches sent over HTTP. The
 * early tests are tables that need no server: a row goes through a text function, or through a
 * client whose queue, URL or headers are then inspected. The later ones point a client at a
 * scripted server, a raw socket target or a real influxd, and compare what was sent with what
 * stays queued. Submissions append lines to the queue, a flush joins them into one POST, and the
 * outcome decides whether the lines are dropped or kept for the next flush.
 */
#include "report/influxclient.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "support/http_targets.h"
#include "support/influxd.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// Turns an outcome into text, so that a table row can name either an error message or the absence
// of one and be checked with a single comparison. Only exceptions derived from std::exception are
// caught; anything else leaves the helper and fails the test. The type of the exception is lost,
// so a test that cares about it needs its own try block.
std::string what_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing raised>";
}

std::size_t count_of(const std::string& s, char c) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

// Hostname and port are overwritten whatever the caller set, so no test can reach another host by
// mistake. The database name is filled in only when empty, which lets a test pass a name such as
// "nosuchdb" and keep it.
InfluxdbClient client_on(int port, InfluxdbClientOptions opts = {}) {
  opts.hostname = "127.0.0.1";
  opts.port = port;
  if (opts.dbname.empty()) opts.dbname = "metrics";
  return InfluxdbClient(std::move(opts));
}

// ---------------------------------------------------------------------------------------------
// Text forms

TEST(InfluxValueText, IntegersDoublesAndTexts) {
  struct Case {
    MetricValue value;
    std::string text;
  };
  // The alternative held by the value decides the form: integer 2 gives "2", double 2.0 gives
  // "2.0". The rows also sit on both sides of the switch to exponents: 0.0001 is written out but
  // 0.00005 becomes "5e-05", and 9999999999999998.0 is written out but 1e16 becomes "1e+16".
  // Negative zero keeps its sign.
  const Case cases[] = {
      {std::int64_t{2}, "2"},
      {std::int64_t{-3}, "-3"},
      {std::int64_t{0}, "0"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {2.0, "2.0"},
      {0.25, "0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00005, "5e-05"},
      {0.000012345, "1.2345e-05"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123456789.0, "123456789.0"},
      {1234.5678, "1234.5678"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {-1.25e-7, "-1.25e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.123456, "0.123456"},
      {std::string("x y"), "x y"},
      {std::string(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(influx_value_text(c.value), c.text);
  }
}

TEST(InfluxValueText, DoublesReadBackTheSame) {
  // The last two samples lie just below the points where the notation changes: 1e-4 * 0.999999 is
  // slightly under 0.0001, and 1e16 * 0.9999999 slightly under 1e16.
  const double samples[] = {
      0.1,        1.0 / 3.0,       2.0 / 3.0 * 1e-5, 6.02214076e23, 0.000123456789012345,
      98765.4321, 1e-4 * 0.999999, 1e16 * 0.9999999};
  for (double d : samples) {
    const std::string t = influx_double_text(d);
    SCOPED_TRACE(t);
    // Exact equality is meant here, without a tolerance: the text must hold enough digits to give
    // back the same double.
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), d);
    // A point or an exponent has to be present, so that a whole-numbered double can't be mistaken
    // for an integer's text.
    EXPECT_TRUE(t.find('.') != std::string::npos || t.find('e') != std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// Escaping, tag text, field text, lines

TEST(InfluxEscaping, KeysValuesAndMeasurementNames) {
  struct Case {
    std::string in, key, measurement;
  };
  // The two forms differ only in the equals sign, which ends a key but has no special role in a
  // measurement name. Carriage return and line feed each become an escaped space, so "\r\n" yields
  // two; a raw line feed would end the line early. Backslashes at the end are dropped because they
  // would escape the separator that follows, while one in the middle stays.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"x y", "x\\ y", "x\\ y"},
      {"a,b", "a\\,b", "a\\,b"},
      {"k=v", "k\\=v", "k=v"},
      {"http://h/p?a=1,b=2 c", "http://h/p?a\\=1\\,b\\=2\\ c", "http://h/p?a=1\\,b=2\\ c"},
      {"line\nend", "line\\ end", "line\\ end"},
      {"cr\r\nlf", "cr\\ \\ lf", "cr\\ \\ lf"},
      {"trail\\", "trail", "trail"},
      {"trail\\\\", "trail", "trail"},
      {"in\\side", "in\\side", "in\\side"},
      {"\\", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_influx_key(c.in), c.key);
    EXPECT_EQ(escape_influx_measurement(c.in), c.measurement);
  }
}

TEST(InfluxTagText, ConstantTagsCallTagsAndEscaping) {
  struct Case {
    const char* what;
    std::optional<TextPairs> constant;
    MetricPairs tags;
    std::string text;
  };
  // Constant tags come first and duplicates are not merged, so a "host" in both places appears
  // twice. A pair is left out when its key or its value is empty after escaping, not just before
  // it: the value made of two backslashes loses both and takes its key with it. Numbers use the
  // same text forms as field values.
  const Case cases[] = {
      {"the example", std::nullopt, {{"a", "x y"}, {"b", std::int64_t{3}}}, "a=x\\ y,b=3"},
      {"no tags", std::nullopt, {}, ""},
      {"constant tags only", TextPairs{{"dc", "east 1"}}, {}, "dc=east\\ 1"},
      {"constant before call",
       TextPairs{{"dc", "e"}, {"rack", "r1"}},
       {{"host", "h"}},
       "dc=e,rack=r1,host=h"},
      {"duplicate key kept, constant first",
       TextPairs{{"host", "c"}},
       {{"host", "h"}},
       "host=c,host=h"},
      {"comma and equals in a value",
       std::nullopt,
       {{"endpoint", "http://h/?a=1,b=2"}},
       "endpoint=http://h/?a\\=1\\,b\\=2"},
      {"escaped key", std::nullopt, {{"my key,x=y", "v"}}, "my\\ key\\,x\\=y=v"},
      {"empty value left out", std::nullopt, {{"a", ""}, {"b", "1"}}, "b=1"},
      {"empty key left out", std::nullopt, {{"", "v"}, {"b", "1"}}, "b=1"},
      {"only backslashes left out", std::nullopt, {{"a", "\\\\"}, {"b", "1"}}, "b=1"},
      {"empty constant value left out", TextPairs{{"dc", ""}}, {{"b", "1"}}, "b=1"},
      {"trailing backslash dropped", std::nullopt, {{"a\\", "v\\"}}, "a=v"},
      {"line feed in a value", std::nullopt, {{"a", "x\ny"}}, "a=x\\ y"},
      {"numbers", std::nullopt, {{"i", std::int64_t{-7}}, {"d", 0.5}}, "i=-7,d=0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InfluxdbClient client({.dbname = "db", .tags = c.constant});
    EXPECT_EQ(client._dict_to_influxdb_tags(c.tags), c.text);
  }
}

TEST(InfluxFieldText, PairsInOrder) {
  struct Case {
    MetricPairs fields;
    std::string text;
  };
  // Field keys are escaped like tag keys, but a text value is written without quotes. Integers
  // carry no "i" suffix, so by the line protocol the database reads f=1 as a float.
  const Case cases[] = {
      {{{"f", std::int64_t{1}}, {"g", 0.5}}, "f=1,g=0.5"},
      {{}, ""},
      {{{"alert_state", std::int64_t{2}},
        {"result_code", std::int64_t{0}},
        {"elapsed_time", 0.000012345}},
       "alert_state=2,result_code=0,elapsed_time=1.2345e-05"},
      {{{"my field", 1.0}}, "my\\ field=1.0"},
      {{{"t", "text"}}, "t=text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(InfluxdbClient::_dict_to_influxdb_fields(c.fields), c.text);
  }
}

TEST(InfluxSubmit, LinesQueuedOrNot) {
  struct Case {
    const char* what;
    std::optional<TextPairs> constant;
    std::string name;
    MetricPairs fields;
    MetricPairs tags;
    // No value means that the submission must leave the queue empty.
    std::optional<std::string> line;
  };
  // A line is queued only if it has at least one field and its tag text is not empty. Constant
  // tags count towards that, so dc=e alone is enough. A tag with an empty value does not, since it
  // is left out before the check: {"a", ""} leaves nothing and the submission is skipped without
  // an error.
  const Case cases[] = {
      {"the example",
       std::nullopt,
       "m",
       {{"f", std::int64_t{1}}, {"g", 0.5}},
       {{"a", "x y"}, {"b", std::int64_t{3}}},
       "m,a=x\\ y,b=3 f=1,g=0.5 42"},
      {"no tags", std::nullopt, "m", {{"f", std::int64_t{1}}}, {}, std::nullopt},
      {"no fields", std::nullopt, "m", {}, {{"a", "1"}}, std::nullopt},
      {"constant tags stand in for none",
       TextPairs{{"dc", "e"}},
       "m",
       {{"f", std::int64_t{1}}},
       {},
       "m,dc=e f=1 42"},
      {"every tag empty", std::nullopt, "m", {{"f", std::int64_t{1}}}, {{"a", ""}}, std::nullopt},
      {"measurement name escaped",
       std::nullopt,
       "svc check,x=1",
       {{"f", std::int64_t{1}}},
       {{"a", "1"}},
       "svc\\ check\\,x=1,a=1 f=1 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InfluxdbClient client({.dbname = "db", .tags = c.constant});
    // The timestamp 42 is passed through unchanged and ends the line.
    client.submit_measurement(c.name, c.fields, c.tags, 42);
    if (c.line) {
      ASSERT_EQ(client.queued_metrics().size(), 1u);
      EXPECT_EQ(client.queued_metrics().front(), *c.line);
    } else {
      EXPECT_TRUE(client.queued_metrics().empty());
    }
  }
}

TEST(InfluxSubmit, RawLines) {
  struct Case {
    std::string raw;
    std::optional<std::string> queued;
  };
  // Every trailing carriage return and line feed is stripped, and nothing else is altered.
  // Emptiness is judged before the stripping: "" is ignored, whereas "\r\n" is accepted and leaves
  // an empty line in the queue.
  const Case cases[] = {
      {"m,a=1 f=1 1", "m,a=1 f=1 1"},
      {"m,a=1 f=1 1\r\n", "m,a=1 f=1 1"},
      {"m f=1\n\r\n\n", "m f=1"},
      {"\r\n", ""},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    InfluxdbClient client({.dbname = "db"});
    client.submit_raw_line(c.raw);
    if (c.queued) {
      ASSERT_EQ(client.queued_metrics().size(), 1u);
      EXPECT_EQ(client.queued_metrics().front(), *c.queued);
    } else {
      EXPECT_TRUE(client.queued_metrics().empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Creation: write URL, headers, port

TEST(InfluxCreate, WriteUrlAndPort) {
  struct Case {
    Value port;
    std::string uri;
    std::string url;
  };
  // The port may be a number or text. Text is trimmed, so " 8087 " works, and a fractional number
  // is cut to its whole part, 8088.9 giving 8088. The path gets a leading slash if it lacks one,
  // and an empty path becomes just "/". The database name appears in this URL text as given, space
  // included.
  const Case cases[] = {
      {8086, "/write", "http://influx:8086/write?db=my db&precision=u"},
      {8086, "write", "http://influx:8086/write?db=my db&precision=u"},
      {8086, "", "http://influx:8086/?db=my db&precision=u"},
      {"9999", "/api/v1/write", "http://influx:9999/api/v1/write?db=my db&precision=u"},
      {" 8087 ", "/write", "http://influx:8087/write?db=my db&precision=u"},
      {8088.9, "/write", "http://influx:8088/write?db=my db&precision=u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    InfluxdbClient client({.hostname = "influx", .port = c.port, .dbname = "my db", .uri = c.uri});
    EXPECT_EQ(client.postdata_url(), c.url);
  }
  InfluxdbClient defaults({.dbname = "d"});
  EXPECT_EQ(defaults.postdata_url(), "http://localhost:8086/write?db=d&precision=u");
}

TEST(InfluxCreate, PortThatIsNoNumberRaises) {
  // The type matters as well as the digits: "8.5" as text is refused although a number with a
  // fraction is accepted. Null, a boolean and an array are no ports either, and the last entry has
  // digits only but is far too large.
  const Value bad[] = {"80x", "", "8.5", Value(), true, Value::array({1}), "99999999999"};
  for (const auto& p : bad) {
    SCOPED_TRACE(p.dump());
    // The client is built inside the lambda because the constructor itself raises.
    EXPECT_EQ(what_of([&] { InfluxdbClient c({.port = p, .dbname = "d"}); }),
              "Invalid port provided");
  }
}

TEST(InfluxCreate, AuthorizationOnlyWithUserAndPassword) {
  struct Case {
    std::optional<std::string> user, password;
    bool auth;
  };
  // Both user and password must be present and not empty. An empty string counts the same as no
  // value, so half a login never produces a header.
  const Case cases[] = {
      {"u", "p", true},           {"u", std::nullopt, false}, {"u", "", false},
      {std::nullopt, "p", false}, {"", "p", false},           {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("<none>") + "/" + c.password.value_or("<none>"));
    InfluxdbClient client({.dbname = "d", .username = c.user, .password = c.password});
    // The header list is compared as a sequence, so Content-Type has to come before Authorization.
    TextPairs expected = {{"Content-Type", "application/octet-stream"}};
    if (c.auth) expected.emplace_back("Authorization", "Token u:p");
    EXPECT_EQ(client.postdata_headers(), expected);
  }
}

TEST(InfluxFormEncode, Table) {
  struct Case {
    std::string in, out;
  };
  // Encoding works on bytes, with upper-case hex digits: "ü" is two bytes in UTF-8 and becomes
  // %C3%BC. A space turns into "+", so a real plus sign has to become %2B to stay distinct from
  // it.
  const Case cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"SELECT * FROM m", "SELECT+%2A+FROM+m"},
      {"a/b", "a%2Fb"},
      {"Grüße", "Gr%C3%BC%C3%9Fe"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"\"q\"\n", "%22q%22%0A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(form_encode(c.in), c.out);
  }
}

// ---------------------------------------------------------------------------------------------
// Against a scripted HTTP server: requests, failure replies, the batch

MetricPairs one_field(std::int64_t i) { return {{"n", i}}; }
// A measurement without tags is not queued, so the tests below that count lines need at least this
// one.
const MetricPairs ONE_TAG = {{"t", "v"}};

TEST(InfluxWrite, FlushSendsTheBatchWithHeaders) {
  test::ScriptedHttpServer server(204);
  auto client = client_on(server.port(), {.dbname = "metrics", .username = "u", .password = "pw"});
  client.flush_measurements();  // empty: no request
  EXPECT_EQ(server.request_count(), 0u);
  client.submit_measurement("m", one_field(1), ONE_TAG, 10);
  client.submit_measurement("m", one_field(2), ONE_TAG, 11);
  client.flush_measurements();
  EXPECT_TRUE(client.queued_metrics().empty());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/write");
  EXPECT_EQ(reqs[0].params,
            (std::map<std::string, std::string>{{"db", "metrics"}, {"precision", "u"}}));
  // Lines are joined by a line feed, with none after the last.
  EXPECT_EQ(reqs[0].body, "m,t=v n=1 10\nm,t=v n=2 11");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/octet-stream");
  EXPECT_EQ(reqs[0].headers["authorization"], "Token u:pw");
}

TEST(InfluxWrite, NoAuthorizationHeaderWithoutPassword) {
  test::ScriptedHttpServer server(204);
  auto client = client_on(server.port(), {.dbname = "metrics", .username = "u"});
  client.submit_raw_line("m f=1 1");
  client.flush_measurements();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].headers.contains("authorization"));
}

TEST(InfluxWrite, FourHundredthSubmissionFlushes) {
  test::ScriptedHttpServer server(204);
  auto client = client_on(server.port());
  // The flush test compares the queue's size with 400, so 399 lines stay in memory and cause no
  // traffic. The next call appends its line first and then sends everything before it returns.
  for (int i = 0; i < 399; ++i) client.submit_measurement("m", one_field(i), ONE_TAG, i);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(client.queued_metrics().size(), 399u);
  client.submit_measurement("m", one_field(399), ONE_TAG, 399);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // 400 lines need 399 separators.
  EXPECT_EQ(count_of(reqs[0].body, '\n'), 399u);
  EXPECT_FALSE(reqs[0].body.ends_with("\n"));
  EXPECT_TRUE(reqs[0].body.starts_with("m,t=v n=0 0\n"));
  EXPECT_TRUE(reqs[0].body.ends_with("\nm,t=v n=399 399"));
  EXPECT_TRUE(client.queued_metrics().empty());
}

TEST(InfluxWrite, RawLineAtFourHundredFlushes) {
  test::ScriptedHttpServer server(204);
  auto client = client_on(server.port());
  for (int i = 0; i < 400; ++i) client.submit_raw_line("m f=" + std::to_string(i) + "\r\n");
  ASSERT_EQ(server.request_count(), 1u);
  // The count also proves that each "\r\n" was stripped on submission; otherwise the separators
  // would double.
  EXPECT_EQ(count_of(server.requests()[0].body, '\n'), 399u);
  client.submit_raw_line("");  // ignored, and no flush test
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(InfluxWrite, FailedRepliesRaiseAndKeepEveryLine) {
  // Status 200 belongs in this list: for a write, only 204 means that the points were stored.
  for (int status : {200, 500, 404, 302, 503}) {
    SCOPED_TRACE(status);
    test::ScriptedHttpServer server(204);
    // The pushed status answers the first request; after that the server falls back to its default
    // of 204.
    server.push_statuses({status});
    auto client = client_on(server.port());
    for (int i = 0; i < 399; ++i) client.submit_measurement("m", one_field(i), ONE_TAG, i);
    // The line is queued before the flush fails, so it is kept although the call raises. A caller
    // that submits the same measurement again after the error would queue it twice.
    EXPECT_EQ(what_of([&] { client.submit_measurement("m", one_field(399), ONE_TAG, 399); }),
              "Failed to submit measurements! rc=" + std::to_string(status));
    EXPECT_EQ(client.queued_metrics().size(), 400u);
    // Every further submission tries the whole batch; this one gets 204.
    client.submit_measurement("m", one_field(400), ONE_TAG, 400);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);  // a redirect was not followed
    EXPECT_EQ(count_of(reqs[0].body, '\n'), 399u);
    EXPECT_EQ(count_of(reqs[1].body, '\n'), 400u);
    // The second body is the first one plus the new line at its end, so a failure neither loses
    // nor reorders lines.
    EXPECT_TRUE(reqs[1].body.starts_with(reqs[0].body + "\n"));
    EXPECT_TRUE(client.queued_metrics().empty());
  }
}

TEST(InfluxWrite, SubmissionThatQueuesNothingStillTriesAFullBatch) {
  test::ScriptedHttpServer server(204);
  server.push_statuses({500});
  auto client = client_on(server.port());
  for (int i = 0; i < 399; ++i) client.submit_raw_line("m f=" + std::to_string(i));
  EXPECT_ANY_THROW(client.submit_raw_line("m f=399"));
  // After the failure the queue still holds 400 lines, and the size test runs even when a
  // measurement adds none. This differs from an empty raw line, which returns before that test.
  client.submit_measurement("m", {}, ONE_TAG, 1);  // no fields: nothing queued, but a flush
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_TRUE(client.queued_metrics().empty());
  client.submit_measurement("m", {}, ONE_TAG, 1);  // below 400 again: no request
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(InfluxWrite, BadRequestDiscardsTheBatch) {
  test::ScriptedHttpServer server(204);
  // Status 400 means that the database refused the content, and sending the same lines again would
  // meet the same refusal. The batch is therefore emptied, but the error is still raised so that
  // the loss is noticed.
  server.push_statuses({400});
  auto client = client_on(server.port());
  client.submit_raw_line("m f=bad-value 1");
  EXPECT_EQ(what_of([&] { client.flush_measurements(); }), "Failed to submit measurements! rc=400");
  EXPECT_TRUE(client.queued_metrics().empty());
  client.submit_raw_line("m f=1 2");
  client.flush_measurements();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Only the line submitted after the refusal is sent.
  EXPECT_EQ(reqs[1].body, "m f=1 2");
}

// A reply with the given status whose chunked body sends 1 MiB and then never ends: a client
// that reads it to its end waits for the request's time limit.
test::RawTarget::Script unending_reply(int status) {
  // The status is captured by value because the script runs after this function has returned.
  return [status](int fd, const std::atomic<bool>& stop) {
    test::RawTarget::read_request_head(fd, stop);
    std::string reply = fmt::format(
        "HTTP/1.1 {} Scripted\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
        status);
    // Chunk sizes are written in hex: 4000 is 16384 bytes, the same as 0x4000, and 64 of them make
    // 1 MiB. The closing chunk of size zero is never sent, so the body has no end.
    const std::string chunk = fmt::format("4000\r\n{}\r\n", std::string(0x4000, 'x'));
    for (int i = 0; i < 64; ++i) reply += chunk;
    // Sending fails if the client has already hung up, which is an acceptable end here.
    if (!test::RawTarget::send_all(fd, reply)) return;
    // Held open until the client goes away (or the target stops).
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      // The wait is limited to 20 ms so that the stop flag is looked at regularly even when the
      // socket is silent.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      // Bytes that still arrive, such as the request body, are read and thrown away; zero or an
      // error means that the connection is gone.
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  };
}

TEST(InfluxWrite, LongReplyBodyIsCutAndTheStatusDecides) {
  struct Case {
    int status;
    std::string raised;
    // Lines left in the queue after the flush: one was submitted, so 1 means kept and 0 means sent
    // or discarded.
    std::size_t kept;
  };
  const Case cases[] = {
      {400, "Failed to submit measurements! rc=400", 0},
      {500, "Failed to submit measurements! rc=500", 1},
      {200, "Failed to submit measurements! rc=200", 1},
      {204, "<nothing raised>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    test::RawTarget server(unending_reply(c.status));
    // Read to its end, the body would run into this limit and fail the request instead.
    auto client = client_on(server.port(), {.dbname = "metrics", .request_timeout = 10s});
    client.submit_raw_line("m f=1 1");
    EXPECT_EQ(what_of([&] { client.flush_measurements(); }), c.raised);
    EXPECT_EQ(client.queued_metrics().size(), c.kept);
  }
}

TEST(InfluxWrite, RequestFailuresKeepTheBatchAndHideTheSecret) {
  struct Case {
    const char* what;
    bool refused;
  };
  for (const Case c : {Case{"refused", true}, Case{"timed out", false}}) {
    SCOPED_TRACE(c.what);
    // The server exists only in the timeout case. In the other case nothing is started on the free
    // port, so the connection is refused.
    std::optional<test::ScriptedHttpServer> server;
    int port = test::free_port();
    if (!c.refused) {
      server.emplace(204);
      // The reply comes after 5 s, well past the client's limit of 300 ms.
      server->set_delay(5s);
      port = server->port();
    }
    auto client = client_on(port, {.dbname = "metrics",
                                   .username = "user",
                                   .password = "s3cr3t-pw",
                                   .request_timeout = 300ms});
    client.submit_raw_line("m f=1 1");
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    // A plain try block is used instead of what_of because the exception type is part of the
    // check: a transport failure must raise HttpRequestError.
    try {
      client.flush_measurements();
      ADD_FAILURE() << "no error raised";
    } catch (const HttpRequestError& e) {
      message = e.what();
    }
    // The bound lies between the 300 ms limit and the 5 s delay, so passing it shows that the
    // client gave up by itself and did not wait for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(message.empty());
    // The password is part of the client's Authorization header, but it must not turn up in the
    // error text.
    EXPECT_EQ(message.find("s3cr3t-pw"), std::string::npos);
    EXPECT_EQ(client.queued_metrics().size(), 1u);
  }
}

TEST(InfluxWrite, FullBatchDropsTheOldestLines) {
  auto log = test::capture_logger();
  // Nothing listens there: every flush at 400 lines or more fails and the batch keeps growing.
  auto client = client_on(
      test::free_port(),
      {.dbname = "metrics", .logger = log.logger, .queue_max = 450, .connect_timeout = 1s});
  // From the 400th line on, each submission raises, since the batch never gets below the flush
  // size again. The exception is swallowed and the loop goes on, because the line has been queued
  // by then.
  for (int i = 0; i < 460; ++i) {
    try {
      client.submit_raw_line("m f=" + std::to_string(i));
    } catch (const HttpRequestError&) {
    }
  }
  ASSERT_EQ(client.queued_metrics().size(), 450u);
  // 460 lines against a limit of 450 push out ten, m f=0 to m f=9, which makes m f=10 the oldest
  // one left.
  EXPECT_EQ(client.queued_metrics().front(), "m f=10");
  EXPECT_EQ(client.queued_metrics().back(), "m f=459");
  // Each of the last ten submissions goes over the limit by one line, so the warning says 1 each
  // time and appears ten times, not once with a total of 10.
  EXPECT_EQ(
      log.sink->count("WARNING Metrics batch is full (450 lines): dropped the 1 oldest line(s)"),
      10u);
}

TEST(InfluxQuery, UrlEncodingHeadersAndStatus) {
  test::ScriptedHttpServer server(200);
  server.set_reply_body(R"({"results":[]})");
  auto client = client_on(
      server.port(), {.dbname = "my db/x", .username = "u", .password = "p", .uri = "/api/write"});
  auto r = client.execute_query("SELECT * FROM \"a/b\" WHERE h='Grüße'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"results":[]})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The path is /query although the client was given /api/write: that setting applies to writes
  // only. Database name and query text are both form-encoded, which keeps the slash and the quotes
  // from being read as part of the URL.
  EXPECT_EQ(reqs[0].target,
            "/query?db=my+db%2Fx&q=SELECT+%2A+FROM+%22a%2Fb%22+WHERE+h%3D%27Gr%C3%BC%C3%9Fe%27");
  EXPECT_EQ(reqs[0].headers["authorization"], "Token u:p");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/octet-stream");

  // Success is defined differently for the two calls: 204 is what a write needs, but for a query
  // it is a failure.
  server.set_default_status(204);
  EXPECT_EQ(what_of([&] { client.execute_query("SHOW DATABASES"); }),
            "Failed to query InfluxDB! rc=204");
}

TEST(InfluxQuery, ReplyBodyBeyondTheBoundFailsTheQuery) {
  // 1 << 20 is 1048576, the number that appears in the expected message.
  constexpr std::size_t MAX = 1 << 20;
  struct Case {
    int status;
    std::size_t body;
    std::string raised;  // empty: the whole body comes back
  };
  // The bound is inclusive: a body of exactly MAX bytes is returned whole and one byte more fails.
  // In the last row the body is too long as well, but the status error takes precedence over the
  // length error.
  const Case cases[] = {
      {200, MAX, ""},
      {200, MAX + 1, "The query reply is longer than 1048576 bytes"},
      {500, 2 * MAX, "Failed to query InfluxDB! rc=500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::ScriptedHttpServer server(c.status);
    server.set_reply_body(std::string(c.body, 'r'));
    auto client = client_on(server.port(), {.dbname = "metrics", .query_reply_max = MAX});
    if (c.raised.empty()) {
      EXPECT_EQ(client.execute_query("SHOW DATABASES").body.size(), c.body);
    } else {
      EXPECT_EQ(what_of([&] { client.execute_query("SHOW DATABASES"); }), c.raised);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Against a real influxd

class InfluxdClient : public ::testing::Test {
 protected:
  // The test framework builds a new fixture object for each test, so each one gets its own influxd
  // member and no points carry over between them. The database has to exist before the first
  // write, or the write is answered with 404.
  void SetUp() override { influxd.create_database("metrics"); }
  test::Influxd influxd;
};

TEST_F(InfluxdClient, PointsReadBackWithTagsIntact) {
  auto client = client_on(influxd.port());
  // The value holds a comma, an equals sign and a space, which all separate parts of a line and
  // come back unchanged only if each was escaped.
  const std::string endpoint = "http://web.example/p?a=1,b=2&c=x y";
  // The backslash in the middle survives the round trip but the one at the end is dropped, so the
  // value read back below is one character shorter.
  const std::string awkward = "back\\slash, and=more\\";
  // The timestamp is in microseconds, matching precision=u in the write URL: 1700000000 s plus
  // 123456 µs is the 22:13:20.123456 expected below. The empty tag is left out and does not make
  // the write fail.
  client.submit_measurement("service_check",
                            {{"alert_state", std::int64_t{2}},
                             {"result_code", std::int64_t{0}},
                             {"elapsed_time", 0.000012345}},
                            {{"hostname", "mon 1"},
                             {"endpoint", endpoint},
                             {"check_profile", "zelkor:http:1"},
                             {"odd", awkward},
                             {"empty", ""}},
                            1'700'000'000'123'456);
  client.submit_measurement(
      "service_check",
      {{"alert_state", std::int64_t{0}},
       {"result_code", std::int64_t{200}},
       {"elapsed_time", 0.25}},
      {{"hostname", "mon 1"}, {"endpoint", "tcp://db:5432"}, {"check_profile", "zelkor:tcp:1"}},
      1'700'000'001'000'000);
  client.flush_measurements();
  EXPECT_TRUE(client.queued_metrics().empty());

  auto r = client.execute_query("SELECT * FROM service_check ORDER BY time");
  const Value body = Value::parse(r.body);
  const Value& series = body["results"][0]["series"][0];
  const Value& cols = series["columns"];
  // Columns are found by name so that the test does not depend on the order in which the database
  // lists them. A missing name records a failure without stopping the test, so some index must
  // still be returned; it is spelled as std::size_t because both returns of the lambda need the
  // same type.
  auto col = [&](const std::string& name) {
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (cols[i] == name) return i;
    }
    ADD_FAILURE() << "no column " << name;
    return std::size_t{0};
  };
  // This must stop the test on a mismatch, as the rows are indexed right after it.
  ASSERT_EQ(series["values"].size(), 2u);
  const Value& first = series["values"][0];
  EXPECT_EQ(first[col("time")], "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(first[col("endpoint")], endpoint);
  EXPECT_EQ(first[col("hostname")], "mon 1");
  EXPECT_EQ(first[col("check_profile")], "zelkor:http:1");
  EXPECT_EQ(first[col("odd")], "back\\slash, and=more");
  EXPECT_EQ(first[col("alert_state")], 2);
  EXPECT_EQ(first[col("result_code")], 0);
  EXPECT_DOUBLE_EQ(first[col("elapsed_time")].get<double>(), 0.000012345);
  const Value& second = series["values"][1];
  EXPECT_EQ(second[col("endpoint")], "tcp://db:5432");
  EXPECT_EQ(second[col("result_code")], 200);
  // The second point has no "odd" tag. The column exists because of the first point, so the value
  // comes back as null.
  EXPECT_TRUE(second[col("odd")].is_null());
}

TEST_F(InfluxdClient, FourHundredthSubmissionWritesTheBatch) {
  auto client = client_on(influxd.port());
  for (int i = 0; i < 400; ++i) {
    // The timestamps differ by one microsecond on purpose. Points with the same measurement, tags
    // and time overwrite each other, so with a fixed timestamp the count would be 1 instead of
    // 400.
    client.submit_measurement("m", one_field(i), {{"t", "v"}}, 1'700'000'000'000'000 + i);
  }
  EXPECT_TRUE(client.queued_metrics().empty());
  auto rows = influxd.select("metrics", "SELECT count(n) FROM m");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["count"], 400);
}

TEST_F(InfluxdClient, UnknownDatabaseKeepsAndUnparsableLineDiscards) {
  // An unknown database is answered with 404, which does not blame the lines themselves, so they
  // stay queued and can be sent again later.
  auto nodb = client_on(influxd.port(), {.dbname = "nosuchdb"});
  nodb.submit_raw_line("m f=1 1");
  EXPECT_EQ(what_of([&] { nodb.flush_measurements(); }), "Failed to submit measurements! rc=404");
  EXPECT_EQ(nodb.queued_metrics().size(), 1u);

  auto client = client_on(influxd.port());
  client.submit_raw_line("m,t= f=1 1");  // "key=" is refused, and the batch with it
  EXPECT_EQ(what_of([&] { client.flush_measurements(); }), "Failed to submit measurements! rc=400");
  EXPECT_TRUE(client.queued_metrics().empty());

  // A malformed query raises too, with the status in its message; it concerns only the query and
  // has no batch to discard.
  EXPECT_EQ(what_of([&] { client.execute_query("SELEKT nonsense"); }),
            "Failed to query InfluxDB! rc=400");
}

}  // namespace
}  // namespace zelkor
