/*
 * Computes MD5 texts through OpenSSL's digest interface, for files in chunks and for memory in one
 * step. Both ways share startMd5 and finishMd5, so their texts have the same form. A failure on
 * the way yields no digest rather than one over part of the data.
 */
#include "app/core/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

namespace orvessa {
namespace {

using Md5Context = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// Answers an empty pointer when the context cannot be allocated or started, so callers test it
// before use.
Md5Context startMd5() {
  Md5Context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) context.reset();
  return context;
}

std::optional<std::string> finishMd5(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest, &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0x3F becomes "3f".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

}  // namespace

bool findFile(const std::filesystem::path& path) {
  if (path.empty()) return false;
  std::error_code error;
  // The error_code form does not throw; a path that cannot be examined counts as not found.
  return std::filesystem::exists(path, error);
}

std::optional<std::string> fileMd5HashWithPath(const std::filesystem::path& path, size_t chunkSize) {
  if (chunkSize == 0) chunkSize = 8192;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return below. It points at the local fd, which is declared
  // earlier and so outlives it.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  Md5Context context = startMd5();
  if (!context) return std::nullopt;
  std::vector<unsigned char> chunk(chunkSize);
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    // A read interrupted by a signal has delivered nothing and is simply repeated. Zero bytes mean
    // the end of the file, so an empty file still gets a digest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
  }
  return finishMd5(context.get());
}

std::string fileMd5WithPath(const std::filesystem::path& path) {
  return fileMd5HashWithPath(path).value_or(std::string());
}

std::string bytesMd5(std::string_view bytes) {
  Md5Context context = startMd5();
  if (!context || EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) return {};
  return finishMd5(context.get()).value_or(std::string());
}

bool sameMd5IgnoringCase(std::string_view a, std::string_view b) {
  // Two empty texts are refused here too, so two failed digests do not pass for a match.
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values other than EOF, which a
    // plain char may hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace orvessa
