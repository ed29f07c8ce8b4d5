#include "checks/check_http.h"

#include <curl/curl.h>
#include <errno.h>
#include <fmt/format.h>
#include <iconv.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "checks/parsed_uri.h"
#include "checks/pattern_cache.h"
#include "checks/records.h"
#include "checks/request_review.h"
#include "checks/url.h"
#include "checks/verdict.h"
#include "common/curl_handles.h"
#include "common/http_reply.h"
#include "common/ssl_handles.h"
#include "common/text.h"

namespace zelkor {

namespace {

const char* const STRUCTURE_REQUIRED = "A valid HTTP check structure is required.";
const char* const CONTENT_MISSING = "page_content_perform_tests(): Required argument missing";
const char* const SUCCESSFUL_NOT_ARRAY = "return_codes/successful must be an array of status codes";

const VerdictTexts TEXTS = {
    .normal = "The site is responding normally",
    .warning =
        [](double elapsed, double warning) {
          return fmt::format("Response time ({:.6f}) exceeded the warning threshold ({:.6f})",
                             elapsed, warning);
        },
    .critical =
        [](double elapsed, double critical) {
          return fmt::format("Response time ({:.6f}) exceeded the critical threshold ({:.6f})",
                             elapsed, critical);
        },
};

// A pattern that does not compile is the profile's fault (InvalidPatternError); a search that
// could not finish is a RegexError. Both name PCRE2's message alone.
const PatternRules PATTERNS = {
    .mode = Regex::Mode::text,
    .byte_markers = false,
    .not_array =
        [](std::string_view side) {
          return fmt::format("content_checks/{} is not an array", side);
        },
    .not_text = "A content pattern is not text",
    .failed = [](const RegexError& e, bool searched, std::string_view, std::size_t) -> void {
      if (searched) throw RegexError(e.what());
      throw InvalidPatternError(e.what());
    },
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// --- UTF-8 and character sets ---

// The text with every byte that does not decode replaced by U+FFFD: `s` itself when it is valid,
// else built in `out` once its size is known; nothing when that size exceeds max_bytes.
std::optional<std::string_view> sanitize_utf8(std::string_view s, std::size_t max_bytes,
                                              std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {  // the common case: already valid, searched as it is
    std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) break;
    i += n;
  }
  const std::size_t valid = i;
  std::size_t size = valid;
  while (i < s.size()) {
    std::size_t n = utf8_sequence_length(s.substr(i));
    size += n == 0 ? UTF8_REPLACEMENT.size() : n;
    i += n == 0 ? 1 : n;
  }
  if (size > max_bytes) return std::nullopt;
  if (valid == s.size()) return s;
  out.clear();
  out.reserve(size);
  out.append(s.substr(0, valid));
  for (i = valid; i < s.size();) {
    std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      out += UTF8_REPLACEMENT;
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return std::string_view(out);
}

bool is_utf8_label(std::string_view cs) {
  return cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii";
}

// Charset names come from the site: only plain labels reach iconv (no "//" suffixes, no paths).
bool plain_label(std::string_view cs) {
  if (cs.empty() || cs.size() > 40) return false;
  return std::all_of(cs.begin(), cs.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == ':' || c == '+';
  });
}

enum class Conversion { unsupported, done, too_large };

// The body converted from `charset` into `out`, a byte that does not convert replaced by U+FFFD.
// The output buffer never grows much beyond max_bytes: a text that would is too large.
Conversion iconv_to_utf8(std::string_view body, const std::string& charset, std::size_t max_bytes,
                         std::string& out) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return Conversion::unsupported;
  // Room for the last character (or replacement) that crosses max_bytes, so that crossing it is
  // seen; a UTF-8 character has at most 4 bytes.
  const std::size_t cap = std::min(max_bytes, SIZE_MAX / 4) + 16;
  auto grow = [&] {
    if (out.size() >= cap) return false;
    out.resize(std::min(out.size() * 2, cap));
    return true;
  };
  out.clear();
  out.resize(std::min(body.size() * 2 + 16, cap));
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  std::size_t used = 0;
  bool fits = true;
  while (in_left > 0 && fits) {
    char* o = out.data() + used;
    std::size_t o_left = out.size() - used;
    std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    used = out.size() - o_left;
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      fits = grow();
    } else if (errno == EILSEQ || errno == EINVAL) {
      // A byte that does not decode, or a sequence cut off at the end: replace one byte.
      while (fits && out.size() - used < UTF8_REPLACEMENT.size()) fits = grow();
      if (!fits) break;
      std::memcpy(out.data() + used, UTF8_REPLACEMENT.data(), UTF8_REPLACEMENT.size());
      used += UTF8_REPLACEMENT.size();
      ++in;
      --in_left;
    } else {
      break;
    }
  }
  iconv_close(cd);
  out.resize(used);
  return fits && used <= max_bytes ? Conversion::done : Conversion::too_large;
}

// --- the HTTP client state of one attempt ---

std::string curl_failure_code(CURLcode rc, long os_errno) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The scheme was checked before: what remains is a reply in no protocol we speak.
      return http::CODE_MALFORMED;
    case CURLE_URL_MALFORMAT:
      return http::CODE_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
      return http::CODE_UNRESOLVED;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return http::CODE_PROXY_UNRESOLVED;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? http::CODE_REFUSED : http::CODE_CONNECT_FAILED;
    case CURLE_OPERATION_TIMEDOUT:
      return http::CODE_TIMED_OUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
      return http::CODE_TLS_HANDSHAKE;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return http::CODE_CERTIFICATE;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return http::CODE_CA_BUNDLE;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return http::CODE_CONNECTION_LOST;
    case CURLE_GOT_NOTHING:
      return http::CODE_EMPTY_REPLY;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return http::CODE_MALFORMED;
    case CURLE_PARTIAL_FILE:
      return http::CODE_TRUNCATED;
    case CURLE_FILESIZE_EXCEEDED:
      return http::CODE_BODY_TOO_LARGE;
    case CURLE_OUT_OF_MEMORY:
      return http::CODE_OUT_OF_MEMORY;
    default:
      return fmt::format("HTTP_client_error_{}", static_cast<int>(rc));
  }
}

class ClientState {
 public:
  ClientState(const std::optional<std::string>& cainfo, const std::optional<std::string>& capath)
      : easy_(curl_easy_init()) {
    if (!easy_) return;
    CURL* h = easy_.get();
    ok_ = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
          // The body is searched as sent: no content coding asked for or undone.
          curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                           static_cast<curl_off_t>(http::MAX_BODY_BYTES)) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ReplyCollector::on_body) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReplyCollector::on_header) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_USERAGENT,
                           "zelkord/"
                           "0.1") == CURLE_OK &&
          // Cookies set by one hop go with the next, in memory only ("" reads no file).
          curl_easy_setopt(h, CURLOPT_COOKIEFILE, "") == CURLE_OK;
    if (ok_ && cainfo) ok_ = curl_easy_setopt(h, CURLOPT_CAINFO, cainfo->c_str()) == CURLE_OK;
    if (ok_ && capath) {
      ok_ = curl_easy_setopt(h, CURLOPT_CAPATH, capath->empty() ? nullptr : capath->c_str()) ==
            CURLE_OK;
    }
  }

  bool ok() const { return easy_ && ok_; }

  // Whether the next requests gather the server's certificates (libcurl keeps a text copy of
  // each, so only the request that needs them asks).
  void gather_certificates(bool on) {
    curl_easy_setopt(easy_.get(), CURLOPT_CERTINFO, on ? 1L : 0L);
  }

  // The notAfter of the leaf certificate the last request gathered, in Unix time.
  std::optional<double> leaf_not_after() const {
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
        info->num_of_certs < 1) {
      return std::nullopt;
    }
    for (const curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
      std::string_view entry(item->data);
      if (!entry.starts_with("Cert:")) continue;
      entry.remove_prefix(5);
      BioPtr bio(BIO_new_mem_buf(entry.data(), static_cast<int>(entry.size())));
      X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
      std::tm tm{};
      if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
        ERR_clear_error();  // the thread's error queue is shared with every other TLS user
        return std::nullopt;
      }
      return static_cast<double>(timegm(&tm));
    }
    return std::nullopt;
  }

  // The phases of the last request, as libcurl timed them.
  PhaseTimes phase_times() const {
    auto seconds = [&](CURLINFO what) {
      curl_off_t us = 0;
      if (curl_easy_getinfo(easy_.get(), what, &us) != CURLE_OK) return 0.0;
      return static_cast<double>(us) / 1e6;
    };
    return {.dns = seconds(CURLINFO_NAMELOOKUP_TIME_T),
            .connect = seconds(CURLINFO_CONNECT_TIME_T),
            .tls = seconds(CURLINFO_APPCONNECT_TIME_T),
            .first_byte = seconds(CURLINFO_STARTTRANSFER_TIME_T)};
  }

  // One GET; the response, or the internal error code of the failure.
  HttpOutcome get(const std::string& url, long timeout_ms) {
    HttpResponse response;
    ReplyCollector collector(
        response, {.body_max = http::MAX_BODY_BYTES, .head_max = http::MAX_HEADER_BYTES});
    CURL* h = easy_.get();
    if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK) {
      return InternalResult{http::CODE_INVALID_URL};
    }
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    CURLcode rc = curl_easy_perform(h);
    if (response.body_cut) return InternalResult{http::CODE_BODY_TOO_LARGE};
    if (collector.head_too_large()) return InternalResult{http::CODE_HEADERS_TOO_LARGE};
    // libcurl refuses a single header line above its own limit (100 KiB) as "out of memory"
    // before the header callback sees it: while the head is still open, that is the site's
    // oversized header, not a shortage of ours.
    if (rc == CURLE_OUT_OF_MEMORY && !collector.head_complete()) {
      return InternalResult{http::CODE_HEADERS_TOO_LARGE};
    }
    if (rc != CURLE_OK) {
      long os_errno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      return InternalResult{curl_failure_code(rc, os_errno)};
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

 private:
  CurlEasyPtr easy_;
  bool ok_ = false;
};

// The per-request time limit in milliseconds, or nothing when it is not a positive number.
std::optional<long> time_limit_ms(const Value& response) {
  if (!response.is_number()) return std::nullopt;
  double secs = response.get<double>();
  if (!std::isfinite(secs) || !(secs > 0)) return std::nullopt;
  double ms = std::ceil(secs * 1000.0);
  if (ms > static_cast<double>(INT_MAX)) ms = static_cast<double>(INT_MAX);  // about 24 days
  return static_cast<long>(std::max(ms, 1.0));  // 0 would mean no limit to libcurl
}

std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

// --- pure helpers ---

namespace http {

bool cut_short_by_stop(const Value& result) {
  if (!result.is_object()) return false;
  auto res = result.find("res");
  if (res == result.end() || !res->is_object()) return false;
  auto rc = res->find("rc");
  return rc != res->end() && rc->is_string() && rc->get_ref<const std::string&>() == CODE_STOPPED;
}

std::string underscore_blanks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

std::string failure_code(std::string_view kind, std::string_view message) {
  std::string s(kind);
  s += ' ';
  s.append(message);
  return underscore_blanks(s);
}

std::optional<std::string> url_host(std::string_view url) {
  ParsedUri uri;
  if (!uri.parse(url)) return std::nullopt;
  return lower(uri_part(uri->hostText));
}

RequestTarget request_target(std::string_view url) {
  RequestTarget t;
  ParsedUri uri;
  if (!uri.parse(url)) {
    t.fault = RequestTarget::Fault::unparsable;
    return t;
  }
  t.scheme = lower(uri_part(uri->scheme));
  if (t.scheme.empty()) {
    t.fault = RequestTarget::Fault::no_scheme;
  } else if (t.scheme != "http" && t.scheme != "https") {
    t.fault = RequestTarget::Fault::other_scheme;
  } else if (uri_part(uri->hostText).empty()) {
    // libcurl would take a host from the path of "http:///name/": the host compared by the
    // policy must be the one that is requested.
    t.fault = RequestTarget::Fault::no_host;
  }
  return t;
}

std::optional<std::string> url_scheme(std::string_view url) {
  ParsedUri uri;
  if (!uri.parse(url)) return std::nullopt;
  return lower(uri_part(uri->scheme));
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view ref) {
  ParsedUri b, r, out;
  if (!b.parse(base) || !r.parse(ref)) return std::nullopt;
  if (uriAddBaseUriExA(out.get(), r.get(), b.get(), URI_RESOLVE_STRICTLY) != URI_SUCCESS) {
    return std::nullopt;
  }
  int needed = 0;
  if (uriToStringCharsRequiredA(out.get(), &needed) != URI_SUCCESS) return std::nullopt;
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  int written = 0;
  if (uriToStringA(text.data(), out.get(), needed + 1, &written) != URI_SUCCESS) {
    return std::nullopt;
  }
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string base_domain(std::string_view host) {
  auto last = host.rfind('.');
  if (last == std::string_view::npos) return std::string(host);
  auto prev = last == 0 ? std::string_view::npos : host.rfind('.', last - 1);
  if (prev == std::string_view::npos) return std::string(host);
  return std::string(host.substr(prev + 1));
}

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return v.get<double>() != 0.0;
    case Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !v.empty();
    case Value::value_t::binary:
      return !v.get_binary().empty();
    default:
      return false;
  }
}

bool status_listed(const Value& successful, const Value& code) {
  if (!code.is_number()) return false;
  if (!successful.is_array()) {
    throw InvalidArgument(SUCCESSFUL_NOT_ARRAY);
  }
  const double c = code.get<double>();
  return std::any_of(successful.begin(), successful.end(),
                     [&](const Value& s) { return s.is_number() && s.get<double>() == c; });
}

RedirectDecision decide_redirect(long status, const std::string* location, const Value& successful,
                                 const Value& redirect_handling, std::string_view current_url,
                                 std::string_view base_host) {
  using Kind = RedirectDecision::Kind;
  if (status_listed(successful, Value(status))) return {Kind::stop, {}};
  if (status != 301 && status != 302 && status != 307 && status != 308) return {Kind::stop, {}};
  if (location == nullptr) return {Kind::fail, CODE_NO_LOCATION};
  // Sites send Location values with blanks and the like in them, as browsers accept them.
  const std::string target = browser_url(*location);

  if (target.find("://") != std::string::npos) {
    // A value the URL parser refuses is the site's fault: a failed check, not an error of ours.
    auto host = url_host(target);
    if (!host) return {Kind::fail, CODE_INVALID_LOCATION};
    if (equals_false(need(redirect_handling, "follow"))) return {Kind::stop, {}};
    if (equals_false(need(redirect_handling, "leave_fqdn")) && *host != base_host) {
      return {Kind::stop, {}};
    }
    if (equals_false(need(redirect_handling, "leave_domain")) &&
        host->find(base_domain(base_host)) == std::string::npos) {
      return {Kind::stop, {}};
    }
    return {Kind::follow, target};
  }
  auto next = resolve_reference(current_url, target);
  if (!next) return {Kind::fail, CODE_INVALID_LOCATION};
  return {Kind::follow, std::move(*next)};
}

std::string declared_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view v = trim(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return lower(trim(v));
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  std::string storage;
  std::optional<std::string_view> text = body_text(body, content_type, SIZE_MAX, storage);
  if (text->data() == storage.data()) return storage;
  return std::string(*text);
}

std::optional<std::string_view> body_text(std::string_view body, std::string_view content_type,
                                          std::size_t max_bytes, std::string& storage) {
  std::string cs = declared_charset(content_type);
  if (!cs.empty() && !is_utf8_label(cs) && plain_label(cs)) {
    switch (iconv_to_utf8(body, cs, max_bytes, storage)) {
      case Conversion::done:
        return std::string_view(storage);
      case Conversion::too_large:
        return std::nullopt;
      case Conversion::unsupported:
        break;
    }
  }
  return sanitize_utf8(body, max_bytes, storage);
}

Value http_verdict(Value req, Value res) {
  const Value& successful = need(need(req, "return_codes"), "successful");
  const Value probe_rc = need(res, "rc");
  if (!status_listed(successful, probe_rc)) {
    std::string code = probe_rc.is_string() ? probe_rc.get<std::string>() : text_of(probe_rc);
    Value result =
        make_check_result(2, fmt::format("The site returned an unexpected result code ({})", code),
                          std::move(req), std::move(res));
    result["elapsed_time"] = 0.0;
    return result;
  }
  const Thresholds thresholds = read_thresholds(
      req, "response_time", "alert_thresholds/response_time/warning is not a number",
      "alert_thresholds/response_time/critical is not a number");
  const double elapsed = need(res, "elapsed_time").get<double>();
  static const Value FAIL = "F";
  Verdict verdict = rate(elapsed, thresholds, need(res, "content_check_results"), FAIL, TEXTS);
  if (auto days = res.find("certificate_expiry_days"); days != res.end() && days->is_number()) {
    const Thresholds limits = read_thresholds(
        req, "certificate_expiry", "alert_thresholds/certificate_expiry/warning is not a number",
        "alert_thresholds/certificate_expiry/critical is not a number");
    const int expiry = certificate_status(days->get<double>(), limits.warning, limits.critical);
    if (expiry > verdict.rc) {
      const double seen = need(res, "end").get<double>();
      verdict = {expiry,
                 certificate_text(days->get<double>(), seen + days->get<double>() * 86400.0)};
    }
  }
  return make_check_result(verdict.rc, std::move(verdict.text), std::move(req), std::move(res));
}

bool wants_certificate_expiry(const Value& req) {
  auto thresholds = req.find("alert_thresholds");
  return thresholds != req.end() && thresholds->is_object() &&
         thresholds->contains("certificate_expiry");
}

int certificate_status(double days, double warning, double critical) {
  if (days < critical) return 2;
  if (days < warning) return 1;
  return 0;
}

std::string certificate_text(double days, double not_after) {
  // notAfter is whole seconds; rounding undoes what the days' fraction lost of it.
  const auto when = static_cast<std::time_t>(std::llround(not_after));
  std::tm tm{};
  gmtime_r(&when, &tm);
  return fmt::format("The site's certificate expires in {} days ({:04}-{:02}-{:02})",
                     static_cast<long long>(std::floor(days)), tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

}  // namespace http

// --- HttpCheck ---

HttpCheck::HttpCheck(HttpCheckOptions options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()),
      phase_timings_(options.phase_timings),
      stop_requested_(std::move(options.stop_requested)) {
  if (!options.ca_file.empty()) {
    cainfo_ = options.ca_file;
    capath_ = std::string();  // that bundle alone
  } else {
    // libcurl's built-in paths ignore OpenSSL's variables; honour them as OpenSSL would.
    cainfo_ = env_path("SSL_CERT_FILE");
    capath_ = env_path("SSL_CERT_DIR");
  }
}

std::span<const RequestLimit> HttpCheck::limits() const {
  static constexpr RequestLimit LIMITS[] = {
      {"timeouts", "response", TIME_LIMIT_BOUND},
      {"redirect_handling", "max_redirects", MAX_REDIRECTS_BOUND},
  };
  return LIMITS;
}

Value HttpCheck::perform_single_check(const Value& request, const Value& profile) const {
  if (refusal(request, profile, TYPE, http::truthy) != Refusal::none) {
    throw InvalidArgument(STRUCTURE_REQUIRED);
  }
  Value req = overlay(profile, request);
  Value res = _url_load_times(req);
  return http::http_verdict(std::move(req), std::move(res));
}

Value HttpCheck::_url_load_times(const Value& req) const {
  ChainFacts facts{.want_certificate = http::wants_certificate_expiry(req),
                   .want_phases = phase_timings_};
  Value res = object_with_room(6 + (facts.want_certificate ? 1 : 0) + (facts.want_phases ? 4 : 0));
  res["url"] = need(req, "endpoint");
  const double start = epoch_seconds(clock_->wall());
  res["start"] = start;
  HttpOutcome outcome = _request_safe_follow(req, &facts);
  const double end = epoch_seconds(clock_->wall());
  res["end"] = end;
  if (const auto* internal = std::get_if<InternalResult>(&outcome)) {
    res["rc"] = internal->getcode();
  } else {
    res["rc"] = std::get<HttpResponse>(outcome).status;
  }
  res["content_check_results"] = nullptr;
  res["elapsed_time"] = end - start;
  if (facts.certificate_not_after) {
    res["certificate_expiry_days"] = (*facts.certificate_not_after - end) / 86400.0;
  }
  if (facts.want_phases) {
    const PhaseTimes p = facts.phases.value_or(PhaseTimes{});
    res["dns_time"] = p.dns;
    res["connect_time"] = p.connect;
    res["tls_time"] = p.tls;
    res["first_byte_time"] = p.first_byte;
  }

  const auto* response = std::get_if<HttpResponse>(&outcome);
  if (response == nullptr) return res;

  // The body's text is taken only when content checks may run: converting a large body costs
  // more memory than fetching it. Nothing: the text is longer than the body cap.
  std::string storage;
  std::optional<std::string_view> text;
  bool taken = false;
  auto take_text = [&] {
    if (taken) return;
    const std::string* content_type = find_header(response->headers, "Content-Type");
    text = http::body_text(response->body, content_type ? *content_type : std::string_view(),
                           http::MAX_BODY_BYTES, storage);
    taken = true;
  };
  const Value& checks = need(req, "content_checks");
  bool run = http::truthy(need(checks, "positive"));
  if (!run && !response->body.empty()) {
    // Negative patterns alone run over a text that is not empty, and only then is their key
    // required; a body that is not empty can still convert to no text at all.
    auto negative = checks.find("negative");
    if (negative == checks.end() || http::truthy(*negative)) {
      take_text();
      run = (!text || !text->empty()) && http::truthy(need(checks, "negative"));
    }
  }
  if (!run) return res;
  take_text();
  if (!text) {
    res["rc"] = http::failure_code(
        http::CODE_BODY_TOO_LARGE,
        fmt::format("the decoded text is longer than {} bytes", http::MAX_BODY_BYTES));
    return res;
  }
  try {
    // The searches have what is left of the final request's time limit.
    const auto limit_ms = time_limit_ms(need(need(req, "timeouts"), "response")).value_or(0);
    SearchBudget budget(response->sent_at + std::chrono::milliseconds(limit_ms), *clock_);
    res["content_check_results"] = _page_content_perform_tests(req, *text, budget);
  } catch (const InvalidPatternError& e) {
    res["rc"] = http::failure_code("Invalid_pattern", e.what());
  } catch (const RegexError& e) {
    res["rc"] = http::failure_code("Pattern_search_failed", e.what());
  } catch (const InvalidArgument& e) {
    res["rc"] = http::failure_code("Invalid_argument", e.what());
  } catch (const std::exception& e) {
    res["rc"] = http::failure_code("Content_check_failed", e.what());
  }
  return res;
}

RecordProblems HttpCheck::problems(const Value& request, const Value& profile) const {
  RecordProblems out;
  if (const Refusal r = refusal(request, profile, TYPE, http::truthy); r != Refusal::none) {
    out.refused = refusal_text(r, TYPE, STRUCTURE_REQUIRED);
    return out;
  }
  const Value req = overlay(profile, request);
  RequestReview c(req);
  if (const Value& endpoint = req.at("endpoint"); !endpoint.is_string()) {
    c.note("endpoint must be text");
  } else {
    const std::string& url = endpoint.get_ref<const std::string&>();
    const std::string shown = quoted_url(url);
    switch (http::request_target(browser_url(url)).fault) {
      case http::RequestTarget::Fault::none:
        break;
      case http::RequestTarget::Fault::unparsable:
        c.note(fmt::format("endpoint {} cannot be parsed as a URL", shown));
        break;
      case http::RequestTarget::Fault::no_scheme:
      case http::RequestTarget::Fault::other_scheme:
        c.note(fmt::format("endpoint {} is not an absolute http or https URL", shown));
        break;
      case http::RequestTarget::Fault::no_host:
        c.note(fmt::format("endpoint {} names no host", shown));
        break;
    }
  }
  c.value(
      {"timeouts", "response"}, [](const Value& v) { return time_limit_ms(v).has_value(); },
      "a positive number of seconds");
  if (const Value* s = c.at({"return_codes", "successful"}); s && !s->is_array()) {
    c.note(SUCCESSFUL_NOT_ARRAY);
  }
  c.value(
      {"redirect_handling", "max_redirects"},
      [](const Value& v) { return v.is_number() && v.get<double>() >= 1; },
      "a number of at least 1 (it bounds the requests of one check)");
  c.present({"redirect_handling", "follow"});
  c.present({"redirect_handling", "leave_fqdn"});
  c.present({"redirect_handling", "leave_domain"});
  if (const Value* p = c.at({"content_checks", "positive"})) {
    c.patterns(*p, "content_checks/positive", Regex::Mode::text);
  }
  if (const Value* n = c.at({"content_checks", "negative"})) {
    c.patterns(*n, "content_checks/negative", Regex::Mode::text);
  }
  c.value({"alert_thresholds", "response_time", "warning"}, is_number, "a number of seconds");
  c.value({"alert_thresholds", "response_time", "critical"}, is_number, "a number of seconds");
  if (http::wants_certificate_expiry(req)) {
    c.value({"alert_thresholds", "certificate_expiry", "warning"}, is_number, "a number of days");
    c.value({"alert_thresholds", "certificate_expiry", "critical"}, is_number, "a number of days");
  }
  // Not the check's own: the dispatchers read it from the check request of every result.
  c.text({"alert_hostname"});
  out.found = c.take();
  return out;
}

HttpOutcome HttpCheck::_request_safe_follow(const Value& req, ChainFacts* facts) const {
  const Value& endpoint = need(req, "endpoint");
  const Value& response_limit = need(need(req, "timeouts"), "response");
  const Value& successful = need(need(req, "return_codes"), "successful");
  const Value& redirect_handling = need(req, "redirect_handling");
  const Value& max_redirects_v = need(redirect_handling, "max_redirects");
  if (!max_redirects_v.is_number()) {
    throw InvalidArgument("redirect_handling/max_redirects is not a number");
  }
  if (!successful.is_array()) throw InvalidArgument(SUCCESSFUL_NOT_ARRAY);
  if (!endpoint.is_string()) throw InvalidArgument("The endpoint URL is not text");
  const double max_redirects = max_redirects_v.get<double>();

  // What is requested; the record's own text stays what every report carries.
  std::string url = browser_url(endpoint.get_ref<const std::string&>());
  auto base = http::url_host(url);
  if (!base) throw InvalidArgument("The endpoint URL cannot be parsed");
  const std::string base_host = std::move(*base);

  ClientState client(cainfo_, capath_);
  for (long long count = 0; static_cast<double>(count) < max_redirects; ++count) {
    // A stop must not wait for the rest of a long chain: the attempt ends before the next request.
    if (count > 0 && stop_requested_ && stop_requested_()) {
      return InternalResult{http::CODE_STOPPED};
    }
    if (!client.ok()) return InternalResult{http::CODE_CLIENT_UNAVAILABLE};
    auto limit = time_limit_ms(response_limit);
    if (!limit) return InternalResult{http::CODE_INVALID_TIME_LIMIT};
    // Only http and https are ever requested, whatever the endpoint or a Location says.
    const http::RequestTarget target = http::request_target(url);
    switch (target.fault) {
      case http::RequestTarget::Fault::none:
        break;
      case http::RequestTarget::Fault::unparsable:
      case http::RequestTarget::Fault::no_host:
        return InternalResult{http::CODE_INVALID_URL};
      case http::RequestTarget::Fault::no_scheme:
        return InternalResult{http::CODE_MISSING_SCHEME};
      case http::RequestTarget::Fault::other_scheme:
        return InternalResult{http::CODE_UNSUPPORTED_SCHEME};
    }

    const bool certificate =
        count == 0 && facts && facts->want_certificate && target.scheme == "https";
    if (certificate) client.gather_certificates(true);
    const SteadyTime sent_at = clock_->steady();
    HttpOutcome outcome = client.get(url, *limit);
    if (certificate) {
      facts->certificate_not_after = client.leaf_not_after();
      client.gather_certificates(false);
    }
    if (facts && facts->want_phases) facts->phases = client.phase_times();
    auto* response = std::get_if<HttpResponse>(&outcome);
    if (response == nullptr) return outcome;
    response->sent_at = sent_at;
    auto step = http::decide_redirect(response->status, find_header(response->headers, "Location"),
                                      successful, redirect_handling, url, base_host);
    switch (step.kind) {
      case http::RedirectDecision::Kind::stop:
        return outcome;
      case http::RedirectDecision::Kind::fail:
        return InternalResult{std::move(step.value)};
      case http::RedirectDecision::Kind::follow:
        url = std::move(step.value);
        break;
    }
  }
  return InternalResult{http::CODE_TOO_MANY_REDIRECTS};
}

Value HttpCheck::_page_content_perform_tests(const Value& req, std::string_view content) const {
  SearchBudget budget;
  return _page_content_perform_tests(req, content, budget);
}

Value HttpCheck::_page_content_perform_tests(const Value& req, std::string_view content,
                                             SearchBudget& budget) const {
  if (content.empty() || !req.is_object()) throw InvalidArgument(CONTENT_MISSING);
  return run_pattern_lists(need(req, "content_checks"), content, budget, PATTERNS);
}

}  // namespace zelkor
