// The signing log as the tests read it back: the records of both files, each line Base64-decoded.
#pragma once

#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <vector>

namespace karnelo_test {

inline std::string Base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // padding of the decoder
  return out;
}

inline std::vector<std::string> SignLogRecords(const std::string& folder) {
  std::vector<std::string> records;
  for (const char* name : {"/talv_krnkey_1.uklog", "/talv_krnkey_2.uklog"}) {
    std::ifstream in(folder + name);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      records.push_back(Base64Decode(line));
    }
  }
  return records;
}

// One record: "[yyyy.mm.dd-hh:mm:ss.mmm][user][serial][Sign]\r\n".
inline const char* const kSignRecordPattern =
    R"(\[\d{4}\.\d\d\.\d\d-\d\d:\d\d:\d\d\.\d{3}\]\[alice\]\[KRN0000000000001\]\[Sign\]\r\n)";

}  // namespace karnelo_test
