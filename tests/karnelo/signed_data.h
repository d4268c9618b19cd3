// Ossl_PKCS7_Sign called as a caller does, its result copied out and released.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "karnelo/Bin/PKCS7_sign.h"

namespace karnelo_test {

inline std::vector<unsigned char> BuildSignedData(Tokra::u32 hashId, const std::vector<unsigned char>& content,
                                                  const std::vector<unsigned char>& signature,
                                                  const std::vector<unsigned char>& cert) {
  Tokra::u8* result = nullptr;
  Tokra::u32 length = 0;
  // EXPECT is used because ASSERT returns nothing and cannot stand in a function with a result.
  // Empty content is passed as null.
  EXPECT_EQ(Ossl_PKCS7_Sign(hashId, content.empty() ? nullptr : content.data(),
                            static_cast<Tokra::u32>(content.size()), signature.data(),
                            static_cast<Tokra::u32>(signature.size()), cert.data(),
                            static_cast<Tokra::u32>(cert.size()), &result, &length),
            1);
  // The buffer has to go back through Ossl_PKCS7_free, so its bytes are copied first and the
  // caller owns only the copy.
  std::vector<unsigned char> out(result, result + length);
  Ossl_PKCS7_free(result);
  return out;
}

}  // namespace karnelo_test
