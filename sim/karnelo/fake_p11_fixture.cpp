#include "sim/karnelo/fake_p11_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace talv::sim::p11 {

namespace {

constexpr unsigned long kClass = 0x000;       // CKA_CLASS
constexpr unsigned long kValue = 0x011;       // CKA_VALUE
constexpr unsigned long kKeyType = 0x100;     // CKA_KEY_TYPE
constexpr unsigned long kModulus = 0x120;     // CKA_MODULUS
constexpr unsigned long kEcPoint = 0x181;     // CKA_EC_POINT
constexpr unsigned long kPrivate = 0x002;     // CKA_PRIVATE
constexpr unsigned long kToken = 0x001;       // CKA_TOKEN
constexpr unsigned long kKeyFlag = 0x80000002;
constexpr unsigned long kKeySpec = 0x80000003;
constexpr unsigned long kContainer = 0x80000004;
constexpr unsigned long kKeyNumber = 0x80000006;

bool Hex(const std::string& text, Bytes& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool Name(const std::string& word, Bytes& out) {
  if (word.rfind("hex:", 0) == 0) return Hex(word.substr(4), out);
  out.assign(word.begin(), word.end());
  return !out.empty();
}

Bytes Ulong(unsigned long v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

Object Make(unsigned long slot, unsigned long objectClass, const Bytes& name) {
  Object o;
  o.slot = slot;
  o.attributes[kClass] = Ulong(objectClass);
  o.attributes[kToken] = Bytes{1};
  o.attributes[kPrivate] = Bytes{0};  // visible without login
  o.attributes[kContainer] = name;
  return o;
}

}  // namespace

Fixture ParseFixture(const std::string& text) {
  Fixture f;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    unsigned long slot = 0;
    std::string nameWord;
    Bytes name;
    if (verb == "token") {
      if (in >> slot) f.slots.push_back(slot);
    } else if (verb == "container") {
      if (!(in >> slot >> nameWord) || !Name(nameWord, name)) continue;
      Object o = Make(slot, 0 /* CKO_DATA */, name);
      o.attributes[kValue] = Bytes{'t', 'o', 'k', 'r', 'a', '-', 'n', 'a', 'm', 'e', 's', 0};
      f.objects.push_back(o);
    } else if (verb == "key") {
      unsigned spec = 0;
      std::string kind, publicHex;
      Bytes publicValue;
      if (!(in >> slot >> nameWord >> spec >> kind >> publicHex) || !Name(nameWord, name) ||
          !Hex(publicHex, publicValue))
        continue;
      Object o = Make(slot, 3 /* CKO_PRIVATE_KEY */, name);
      o.attributes[kKeySpec] = Bytes{static_cast<uint8_t>(spec)};
      const bool ec = kind == "ec";
      o.attributes[kKeyType] = Ulong(ec ? 3 /* CKK_EC */ : 0 /* CKK_RSA */);
      o.attributes[ec ? kEcPoint : kModulus] = publicValue;
      for (std::string option; in >> option;) {
        unsigned long v = 0;
        if (!(in >> v)) break;
        if (option == "number") {
          uint32_t n = static_cast<uint32_t>(v);
          o.attributes[kKeyNumber] = Bytes(reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
        } else if (option == "flag") {
          o.attributes[kKeyFlag] = Bytes{static_cast<uint8_t>(v)};
        }
      }
      f.objects.push_back(o);
    } else if (verb == "cert") {
      unsigned spec = 0;
      std::string derHex;
      Bytes der;
      if (!(in >> slot >> nameWord >> spec >> derHex) || !Name(nameWord, name) || !Hex(derHex, der)) continue;
      Object o = Make(slot, 1 /* CKO_CERTIFICATE */, name);
      o.attributes[kKeySpec] = Bytes{static_cast<uint8_t>(spec)};
      o.attributes[kValue] = der;
      f.objects.push_back(o);
    } else if (verb == "slotevent") {
      if (in >> slot) f.slotEvents.push_back(slot);
    } else if (verb == "p11fault") {
      std::string kind, rvHex;
      if (!(in >> kind)) continue;
      if (kind == "getattr") {
        if (!(in >> nameWord >> rvHex) || !Name(nameWord, name)) continue;
        f.attributeFaults[name] = std::strtoul(rvHex.c_str(), nullptr, 16);
      } else if (in >> rvHex) {
        f.faults[kind] = std::strtoul(rvHex.c_str(), nullptr, 16);
      }
    }
  }
  return f;
}

std::string FixtureText() {
  const char* path = std::getenv("FAKE_KARNELO_FIXTURE");
  if (path == nullptr || *path == '\0') return {};
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

Fixture LoadFixture() { return ParseFixture(FixtureText()); }

}  // namespace talv::sim::p11
