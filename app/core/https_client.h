#pragma once
// Reading a document from the bank's server over HTTPS.
#include <string>

namespace orvessa {

struct HttpsResponse {
  bool ok = false;      // the transfer finished and the server answered 2xx
  bool transferred = false;  // the transfer finished, whatever the status (an error page is a body too)
  long status = 0;      // the HTTP status, 0 when there was no answer
  std::string body;
  std::string error;    // why it failed, for the log
  std::string fileName; // the name the server suggests (Content-Disposition), else the address's last segment
                        // percent-decoded (download_name.h)
  long errorCode = 0;   // the failure as a number: the transfer's error code, else the HTTP status of an error page
};

// Why the transfer of the address failed, as a log line shows it: the response's error, else the address, with
// its outside text escaped (shownInLog).
std::string failureShownInLog(const HttpsResponse& response, const std::string& address);

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // One GET of the whole body, bypassing caches.
  virtual HttpsResponse get(const std::string& url) = 0;
};

struct HttpsOptions {
  std::string caFile;               // trust this CA file instead of the system's store (tests, the demo)
  long connectTimeoutSeconds = 15;
  long transferTimeoutSeconds = 600;  // the whole transfer, packages included
  size_t maxBodyBytes = 512u << 20;   // a larger answer fails instead of filling memory
  long idleTimeoutSeconds = 10;       // a transfer that brings no data for this long fails
};

// The address with every byte that a URL may not contain percent-escaped (spaces, quotes, non-ASCII bytes as
// UTF-8, ...). Characters a URL may carry stay as they are, and so does an existing escape ("%20").
std::string escapeUrl(const std::string& url);

// libcurl, https only (also for redirects), peer and host name verified. The address is escaped with escapeUrl
// before the request.
class CurlHttpsClient : public HttpsClient {
 public:
  explicit CurlHttpsClient(HttpsOptions options);
  HttpsResponse get(const std::string& url) override;

 private:
  HttpsOptions options_;
};

}  // namespace orvessa
