/*
 * Derives a suggested file name from a header value or from an address. libsoup parses the header
 * and GLib decodes the address; what they allocate is held by owning pointers, so every return
 * path frees it.
 */
#include "app/core/download_name.h"

#include <libsoup/soup.h>

#include <memory>

namespace orvessa {
namespace {

template <typename T, void (*Free)(T*)>
struct GlibDeleter {
  void operator()(T* p) const { Free(p); }
};
using Headers = std::unique_ptr<SoupMessageHeaders, GlibDeleter<SoupMessageHeaders, soup_message_headers_unref>>;
using Params = std::unique_ptr<GHashTable, GlibDeleter<GHashTable, g_hash_table_destroy>>;
using Text = std::unique_ptr<char, GlibDeleter<void, g_free>>;

}  // namespace

std::string contentDispositionFileName(std::string_view headerValue) {
  // The length 3 is needed for the NUL to be among the characters searched for. A value "a\r\nb"
  // is cut to "a".
  std::string value(headerValue.substr(0, headerValue.find_first_of(std::string_view("\r\n\0", 3))));
  Headers headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Content-Disposition", value.c_str());
  char* disposition = nullptr;
  GHashTable* params = nullptr;
  if (!soup_message_headers_get_content_disposition(headers.get(), &disposition, &params)) return {};
  Text ownDisposition(disposition);
  Params ownParams(params);
  // libsoup stores filename* decoded under "filename", in place of a plain filename beside it.
  const char* name = params ? static_cast<const char*>(g_hash_table_lookup(params, "filename")) : nullptr;
  // The name belongs to the table, so it is copied into the result before ownParams frees it.
  return name ? name : "";
}

std::string addressFileName(std::string_view url) {
  // Cutting the query first keeps its slashes out of the search: "/a/b.zip?x=/c" gives "b.zip".
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string segment(path.substr(slash + 1));
  Text decoded(g_uri_unescape_string(segment.c_str(), nullptr));
  return decoded ? decoded.get() : segment;
}

}  // namespace orvessa
