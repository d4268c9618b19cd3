// A hash that can start from a chaining value and byte count exported by the host (the card finishes what
// the host began). SHA-1 and SHA-2 run on OpenSSL's block functions; SM3 has no OpenSSL interface that takes
// a chaining value, so its compression function lives here.
#pragma once

#include "sim/fatcard/bytes.h"

#include <memory>
#include <optional>

namespace sim::fatcard {

enum class HashKind { Md5, Sha1, Sha256, Sha384, Sha512, Sm3 };

struct HashInfo {
    const char* name;  // OpenSSL digest name
    size_t block, mid, digest;
};
HashInfo hashInfo(HashKind kind);

class ResumableHash {
public:
    virtual ~ResumableHash() = default;
    // With a mid value (the chaining words, in the host's export form) the hash continues after count bytes.
    // nullopt when the mid value has the wrong size or count is not a whole number of blocks.
    static std::unique_ptr<ResumableHash> start(HashKind kind, std::optional<ByteView> mid = std::nullopt,
                                                uint64_t count = 0);
    virtual void update(ByteView data) = 0;
    virtual Bytes finish() = 0;
};

}  // namespace sim::fatcard
