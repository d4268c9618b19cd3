#include "app/core/https_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <mutex>

#include "app/core/diagnostics.h"
#include "app/core/download_name.h"

namespace orvessa {
namespace {

struct BodySink {
  std::string* body;
  size_t limit;
  bool overflow = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t bytes = size * count;
  if (sink->body->size() + bytes > sink->limit) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body->append(data, bytes);
  return bytes;
}

// The file name that the Content-Disposition header of the last answer (after redirects) suggests.
std::string suggestedFileName(CURL* c) {
  curl_header* header = nullptr;
  if (curl_easy_header(c, "Content-Disposition", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  return contentDispositionFileName(header->value);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved and reserved characters of RFC 3986 (ASCII whatever the locale); '%' is handled apart.
bool mayStandInUrl(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  return c != '\0' && kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string caFileNamed(const std::string& caFile) {
  return "the CA file " + caFile + " (the ca_file setting or ORVESSA_CA_FILE)";
}

// Larger than any bundle of CA certificates: such a file is not read to its end.
constexpr size_t kCaFileLimit = 4u << 20;

// Why the CA file cannot be the trust store; empty when it holds what the TLS library loads. A file that cannot be read
// (missing, no permission) is told apart from one that reads but holds no PEM certificate, so the user looks at
// the right thing.
std::string caFileProblem(const std::string& caFile) {
  // Non-blocking, so a pipe in the file's place cannot hold the download up.
  int fd = open(caFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return caFileNamed(caFile) + " cannot be read: " + std::strerror(errno);
  std::string content;
  int readError = 0;
  char buffer[16384];
  while (content.size() <= kCaFileLimit) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) readError = errno;
    if (got <= 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  if (readError != 0) return caFileNamed(caFile) + " cannot be read: " + std::strerror(readError);
  if (content.size() > kCaFileLimit) return caFileNamed(caFile) + " is not a PEM certificate (it is over 4 MiB)";
  // Read as the TLS library reads its CA file: every PEM block of a certificate ("CERTIFICATE", "X509
  // CERTIFICATE", "TRUSTED CERTIFICATE" as trust-store extracts write it) or of a revocation list counts.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                BIO_free);
  STACK_OF(X509_INFO)* blocks = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  int usable = 0;
  for (int i = 0; blocks && i < sk_X509_INFO_num(blocks); ++i) {
    const X509_INFO* block = sk_X509_INFO_value(blocks, i);
    if (block->x509 || block->crl) ++usable;
  }
  sk_X509_INFO_pop_free(blocks, X509_INFO_free);
  // The failed parse leaves its reasons queued on this thread, where libcurl would find them.
  ERR_clear_error();
  if (usable == 0)
    return caFileNamed(caFile) + " is not a PEM certificate (a DER certificate converts to PEM with: openssl x509 " +
           "-inform DER -in " + caFile + " -out " + caFile + ".pem; then name the .pem file)";
  return {};
}

// A server whose certificate comes from a private CA fails until that CA is named: say where it is named.
std::string trustHint(CURLcode rc, const std::string& caFile) {
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    return caFile.empty() ? "; the server's certificate is not trusted: a private CA is named with the ca_file "
                            "setting or ORVESSA_CA_FILE"
                          : "; the server's certificate is not trusted with the CA file " + caFile +
                                " (the ca_file setting or ORVESSA_CA_FILE)";
  }
  if (rc == CURLE_SSL_CACERT_BADFILE) {
    std::string problem = caFileProblem(caFile);
    return "; " + (problem.empty() ? caFileNamed(caFile) + " was refused by the TLS library" : problem);
  }
  return {};
}

}  // namespace

std::string escapeUrl(const std::string& url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool existingEscape = c == '%' && i + 2 < url.size() && isHexDigit(url[i + 1]) && isHexDigit(url[i + 2]);
    if (mayStandInUrl(c) || existingEscape) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string failureShownInLog(const HttpsResponse& response, const std::string& address) {
  return shownInLog(response.error.empty() ? address : response.error, kLongestLoggedText);
}

CurlHttpsClient::CurlHttpsClient(HttpsOptions options) : options_(std::move(options)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpsResponse CurlHttpsClient::get(const std::string& url) {
  HttpsResponse response;
  // A CA file that cannot serve is named before any connection is made.
  if (!options_.caFile.empty()) {
    if (std::string problem = caFileProblem(options_.caFile); !problem.empty()) {
      response.error = problem;
      response.errorCode = CURLE_SSL_CACERT_BADFILE;
      return response;
    }
  }
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    response.error = "no transfer handle";
    response.errorCode = CURLE_FAILED_INIT;
    return response;
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(curl_slist_append(nullptr, "Cache-Control: no-cache"), "Pragma: no-cache"),
      curl_slist_free_all);
  BodySink sink{&response.body, options_.maxBodyBytes};
  CURL* c = curl.get();
  std::string escaped = escapeUrl(url);
  curl_easy_setopt(c, CURLOPT_URL, escaped.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, options_.transferTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options_.idleTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (rc != CURLE_OK) {
    response.error = sink.overflow ? "answer too large" : curl_easy_strerror(rc) + trustHint(rc, options_.caFile);
    response.errorCode = rc;
    response.body.clear();
    return response;
  }
  response.transferred = true;
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  response.fileName = suggestedFileName(c);
  if (response.fileName.empty()) response.fileName = addressFileName(effective ? effective : escaped);
  response.ok = response.status >= 200 && response.status < 300;
  if (!response.ok) {
    response.error = "HTTP status " + std::to_string(response.status);
    response.errorCode = response.status;
  }
  return response;
}

}  // namespace orvessa
