#pragma once
// The name a download is saved under, as the server suggests it: the Content-Disposition header's file name
// (RFC 6266, with RFC 5987's filename* before filename), else the address's last path segment.
#include <string>
#include <string_view>

namespace orvessa {

// The file name a Content-Disposition header value gives, as decoded text; "" when it gives none. The name may
// still hold path separators of another system: downloadFileName cuts it to a plain name.
std::string contentDispositionFileName(std::string_view headerValue);

// The address's last path segment (query and fragment dropped), percent-decoded; the segment as it stands when
// it holds an invalid escape or an escaped NUL.
std::string addressFileName(std::string_view url);

}  // namespace orvessa
