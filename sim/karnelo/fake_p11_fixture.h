// The fixture of the fake PKCS#11 module: the lines of the shared fixture file that describe what the
// module holds per slot, and its fault switches.
//   token <slot>
//   container <slot> <name>                         a names object ("tokra-names" naming the container)
//   key <slot> <name> <spec> rsa|ec <public hex> [number <n>] [flag <f>]
//   cert <slot> <name> <spec> <DER hex>
//   slotevent <slot>                                C_WaitForSlotEvent reports the slot (once a line)
//   p11fault opensession|findinit|initialize|createprivatekey <CK_RV hex>
//   p11fault getattr <name> <CK_RV hex>            reads of objects of that container fail
// A name is a word, or "hex:" and its bytes in hexadecimal. Other lines belong to the daemon and are skipped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace talv::sim::p11 {

using Bytes = std::vector<uint8_t>;

struct Object {
  unsigned long slot = 0;
  std::map<unsigned long, Bytes> attributes;  // attribute type -> value, compared byte for byte
  bool destroyed = false;                     // handles stay valid numbers; a destroyed one is invalid
};

// Orders byte strings as texts: GCC 12 at -O3 takes the vectors' own three-way comparison for a read of more
// bytes than exist (-Wstringop-overread, a false positive).
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.size()) <
           std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
};

struct Fixture {
  std::vector<unsigned long> slots;
  std::vector<Object> objects;  // handle = index + 1
  std::map<std::string, unsigned long> faults;
  std::map<Bytes, unsigned long, BytesLess> attributeFaults;  // container name -> CK_RV of every read
  std::vector<unsigned long> slotEvents;                      // reported in order, each once
};

// Parses the fixture text; malformed lines of the module's own kinds are skipped.
Fixture ParseFixture(const std::string& text);
// The text of the file named by $FAKE_KARNELO_FIXTURE (empty without one).
std::string FixtureText();
// Parses that text.
Fixture LoadFixture();

}  // namespace talv::sim::p11
