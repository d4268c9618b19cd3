// Certificate reading as the key-library export does it (a few certificates per call), and the TLV edits of
// the GM container cache.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/asn1/qe_ber.h"
#include "common/asn1/qe_cert.h"
#include "common/asn1/qe_tlv.h"

namespace {

// Reads the test certificate as raw bytes: binary mode and the stream-buffer iterators keep every
// byte, whitespace included. A file that can't be opened gives an empty vector, not an error.
std::vector<u8> Certificate() {
  std::ifstream in(std::string(TALV_SOURCE_DIR) + "/tests/common/asn1/data/ca_rsa.der", std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BerDeflateAndFree(benchmark::State &state) {
  std::vector<u8> cert = Certificate();
  for (auto _ : state) {
    BlkBerNodeTag *root = nullptr;
    QeBerTreeDeflat(cert.data(), static_cast<u32>(cert.size()), &root);
    QeBerTreeFree(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cert.size()));
}

void CertParse(benchmark::State &state) {
  std::vector<u8> cert = Certificate();
  auto rec = std::make_unique<BlkCertInfoTag>();
  for (auto _ : state) {
    // One record serves all rounds, so level is set again before each parse; nothing else in it is
    // reset here.
    rec->level = 2;
    benchmark::DoNotOptimize(QeCertParse(cert.data(), static_cast<u32>(cert.size()), nullptr, 0, rec.get()));
  }
}

// A three-level tree with 100 leaves; each round adds a leaf under a grandchild and deletes it, then writes
// the tree out.
void TlvEdits(benchmark::State &state) {
  BlkTlvCodecTag *codec = nullptr;
  QeTlvInit(nullptr, nullptr, nullptr, &codec);
  BlkTlvNodeTag *root = nullptr, *mid = nullptr;
  QeTlvNewOneNode2(codec, 0x30, 0, nullptr, &root);
  QeTlvNewOneNode2(codec, 0x31, 0, nullptr, &mid);
  QeTlvTreeAddChild(codec, root, mid);
  u8 value[16] = {};
  // These leaves carry tag 0x04, so deleting tag 0x02 below can match only the leaf just added,
  // and each round ends with the same 100 leaves.
  for (int i = 0; i < 100; ++i) {
    BlkTlvNodeTag *leaf = nullptr;
    QeTlvNewOneNode2(codec, 0x04, sizeof(value), value, &leaf);
    QeTlvTreeAddChild(codec, mid, leaf);
  }
  std::vector<u8> out(8192);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      BlkTlvNodeTag *leaf = nullptr;
      QeTlvNewOneNode2(codec, 0x02, sizeof(value), value, &leaf);
      QeTlvTreeAddChild(codec, mid, leaf);
      QeTlvTreeDelChild(codec, mid, 0x02);
    }
    // Passed by pointer with the buffer's capacity, so it is set again each round in case the call
    // changed it.
    u32 len = static_cast<u32>(out.size());
    QeTlvTreeFlat(codec, root, out.data(), &len);
  }
  QeTlvTreeFree(&root);
  QeTlvDeinit(codec);
}

}  // namespace

BENCHMARK(BerDeflateAndFree)->Unit(benchmark::kMicrosecond);
BENCHMARK(CertParse)->Unit(benchmark::kMicrosecond);
// One iteration is 1000 add-and-delete pairs plus one write-out, so 1 ms reported is about 1
// microsecond a pair.
BENCHMARK(TlvEdits)->Unit(benchmark::kMillisecond);
