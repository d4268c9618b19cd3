// Byte strings of the card emulator: big-endian helpers, hex text and a buffer that wipes itself.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace sim::fatcard {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Holds keys and PIN material; cleared before its memory is released.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(ByteView v) : data_(v.begin(), v.end()) {}
    SecretBytes(const SecretBytes& o) : data_(o.data_) {}
    SecretBytes& operator=(const SecretBytes& o) {
        if (this != &o) { wipe(); data_ = o.data_; }
        return *this;
    }
    ~SecretBytes() { wipe(); }
    void assign(ByteView v) { wipe(); data_.assign(v.begin(), v.end()); }
    void wipe() { if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size()); data_.clear(); }
    ByteView view() const { return data_; }
    const uint8_t* data() const { return data_.data(); }
    size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    bool operator==(const SecretBytes& o) const { return data_ == o.data_; }

private:
    Bytes data_;
};

inline uint16_t be16(ByteView b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
inline uint32_t be32(ByteView b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline uint16_t le16(ByteView b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t le32(ByteView b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// GCC 12 at -O3 takes the copy of the old elements when these grow the vector for an access out of bounds
// (a false positive of that compiler, wherever they are inlined); the emulator keeps to its own headers, so
// the marks are written out here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
inline void putBe16(Bytes& out, uint32_t v) { out.push_back(uint8_t(v >> 8)); out.push_back(uint8_t(v)); }
inline void append(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
inline void putBe32(Bytes& out, uint32_t v) { putBe16(out, v >> 16); putBe16(out, v); }
inline void setLe16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void setLe32(uint8_t* p, uint32_t v) { setLe16(p, v); setLe16(p + 2, v >> 16); }

inline Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (auto p : parts) append(out, p);
    return out;
}

std::string toHex(ByteView b);
// Accepts hex digits with optional spaces; anything else gives an empty result and ok = false.
Bytes fromHex(std::string_view text, bool* ok = nullptr);

}  // namespace sim::fatcard
