#include "checks/http_client.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "checks/curl_failure.h"
#include "checks/descriptors.h"
#include "checks/http_errors.h"
#include "checks/request_fields.h"
#include "common/ssl_handles.h"

namespace zelkor::http {

namespace {

// Whether one of the lines sets the header `name` (given in lower case), or leaves it out.
bool names_header(const std::vector<std::string>& lines, std::string_view name) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    if (line.size() <= name.size()) return false;
    const char end = line[name.size()];
    if (end != ':' && end != ';') return false;
    return std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
      return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
    });
  });
}

}  // namespace

std::optional<std::string> ca_file_problem(const std::string& path) {
  const std::string shown = quoted(Value(path));
  auto unreadable = [&](int err) {
    return fmt::format("tls/ca_file {} cannot be read: {}", shown,
                       std::error_code(err, std::generic_category()).message());
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return fmt::format("tls/ca_file {} is not a file", shown);
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return unreadable(errno);
  BioPtr bio(BIO_new_fp(f, BIO_CLOSE));
  if (!bio) {
    std::fclose(f);
    return unreadable(ENOMEM);
  }
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();  // the thread's error queue is shared with every other TLS user
  if (!cert) return fmt::format("tls/ca_file {} holds no PEM certificate", shown);
  return std::nullopt;
}

namespace {

// libcurl's sockets are made here, so that one it cannot make for want of descriptors is noted
// for the dispatch: the check itself sees only a failed connect.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
  const curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd == CURL_SOCKET_BAD) note_descriptor_shortage(errno);
  return fd;
}

}  // namespace

ClientState::ClientState(const std::optional<std::string>& cainfo,
                         const std::optional<std::string>& capath, bool verify)
    : easy_(new_curl_easy()) {
  if (!easy_) return;
  CURL* h = easy_.get();
  ok_ = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L) == CURLE_OK &&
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
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket) == CURLE_OK;
  if (ok_ && cainfo) ok_ = curl_easy_setopt(h, CURLOPT_CAINFO, cainfo->c_str()) == CURLE_OK;
  if (ok_ && capath) {
    ok_ = curl_easy_setopt(h, CURLOPT_CAPATH, capath->empty() ? nullptr : capath->c_str()) ==
          CURLE_OK;
  }
}

void ClientState::gather_certificates(bool on) {
  curl_easy_setopt(easy_.get(), CURLOPT_CERTINFO, on ? 1L : 0L);
}

std::optional<double> ClientState::leaf_not_after() const {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return std::nullopt;
  }
  // certinfo[0] is the server's own certificate, the first of the chain. Its list holds
  // "name:value" entries, and the PEM text follows "Cert:", whose 5 characters are removed. The
  // list belongs to the handle and is not freed here.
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
    // The fields of tm are in UTC, so timegm converts them; mktime would shift the result by the
    // local zone.
    return static_cast<double>(timegm(&tm));
  }
  return std::nullopt;
}

PhaseTimes ClientState::phase_times() const {
  auto seconds = [&](CURLINFO what) {
    curl_off_t us = 0;
    if (curl_easy_getinfo(easy_.get(), what, &us) != CURLE_OK) return 0.0;
    // libcurl counts microseconds from the start of the transfer, so 250000 becomes 0.25, and the
    // phases are running totals rather than separate durations.
    return static_cast<double>(us) / 1e6;
  };
  return {.dns = seconds(CURLINFO_NAMELOOKUP_TIME_T),
          .connect = seconds(CURLINFO_CONNECT_TIME_T),
          .tls = seconds(CURLINFO_APPCONNECT_TIME_T),
          .first_byte = seconds(CURLINFO_STARTTRANSFER_TIME_T)};
}

bool ClientState::prepare(const Outgoing& r) {
  const bool plain = r.method == Method::get && r.body == nullptr && r.header_lines.empty();
  // A handle as it was made sends exactly what the check has always sent.
  if (plain && plain_get_) return true;
  CURL* h = easy_.get();
  // What the request before set goes first; HTTPGET also ends a POST.
  bool ok =
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr)) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOBODY, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr)) == CURLE_OK;
  header_list_.reset();
  plain_get_ = plain;
  if (!ok || plain) return ok;

  const char* name = method_name(r.method).data();  // a literal, so terminated
  const bool body = r.body != nullptr && r.method != Method::head;
  // POST, PUT and PATCH always state their length, so a server never waits for a body.
  const bool framed =
      body || r.method == Method::post || r.method == Method::put || r.method == Method::patch;
  if (r.method == Method::head) {
    ok = curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
  } else if (framed) {
    static const std::string NONE;
    const std::string& content = body ? *r.body : NONE;
    // The body stays in the check request, which outlives the transfer: no copy is needed.
    ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(content.size())) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, content.data()) == CURLE_OK &&
         (r.method == Method::post || curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, name) == CURLE_OK);
  } else if (r.method != Method::get) {
    ok = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, name) == CURLE_OK;
  }
  std::vector<std::string> lines = r.header_lines;
  if (framed) {
    // libcurl would declare a form and wait for "100 Continue" before a large body; the body
    // is the profile's own text, sent as it is.
    if (!names_header(lines, "content-type")) lines.emplace_back("Content-Type:");
    if (!names_header(lines, "expect")) lines.emplace_back("Expect:");
  }
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(header_list_.get(), line.c_str());
    if (grown == nullptr) return false;
    if (!header_list_) header_list_.reset(grown);
  }
  if (header_list_) {
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_.get()) == CURLE_OK;
  }
  return ok;
}

HttpOutcome ClientState::get(const std::string& url, long timeout_ms) {
  return send(Outgoing{.url = url}, timeout_ms);
}

HttpOutcome ClientState::send(const Outgoing& request, long timeout_ms) {
  HttpResponse response;
  ReplyCollector collector(response,
                           {.body_max = http::MAX_BODY_BYTES, .head_max = http::MAX_HEADER_BYTES});
  CURL* h = easy_.get();
  if (!prepare(request)) return InternalResult{http::CODE_CLIENT_UNAVAILABLE};
  if (curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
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

}  // namespace zelkor::http
