// Reading a file that holds secrets or anchors trust (a library's settings with PINs and keys, the factory
// public keys): only a regular file of this user, not a link, that group and others cannot write, and of a
// sane size. Every key library reads its settings through this one rule.
#pragma once

#include <cstddef>
#include <string>

namespace talv::files {

enum class TrustedRead {
  Read,     // content holds the whole file
  Missing,  // no file to open (or a link in its place)
  Refused,  // not a regular file of this user, writable by group or others, too large, or a short read
};

inline constexpr size_t kLargestTrustedFile = 64 * 1024;

// content is left empty unless the file was read.
TrustedRead ReadTrustedFile(const std::string &path, std::string *content,
                            size_t largest = kLargestTrustedFile);

}  // namespace talv::files
