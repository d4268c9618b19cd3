/*
 * Turns the fields of an e-seal request into finished command bytes. A local builder starts from a
 * seven-byte header with an empty Lc, its chained calls append big-endian numbers and raw bytes,
 * and Done fills in the length and hands the buffer over. No size is checked on the way, so
 * callers must keep to the kMax limits declared with these functions.
 */
#include "slot/eps/eps_commands.h"

namespace qe::eps {

namespace {

class Command {
 public:
  Command(Ins ins, u8 p1 = 0, u8 p2 = 0) : bytes_{0x80, static_cast<u8>(ins), p1, p2, 0x00, 0x00, 0x00} {}
  Command &Be16(u32 v) {
    bytes_.push_back(static_cast<u8>(v >> 8));
    bytes_.push_back(static_cast<u8>(v));
    return *this;
  }
  Command &Be32(u32 v) { return Be16(v >> 16).Be16(v); }
  Command &Data(std::span<const u8> d) {
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    return *this;
  }
  Command &Zeros(u32 n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // The extended Lc counts the data bytes.
  Bytes Done() {
    const size_t n = bytes_.size() - kHeader;
    bytes_[5] = static_cast<u8>(n >> 8);
    bytes_[6] = static_cast<u8>(n);
    // The move empties the builder, so Done must be the last call on it.
    return std::move(bytes_);
  }

 private:
  Bytes bytes_;
};

// Key type 0xA2 goes on the wire as 80 A2, and as a key reference 0x80A2.
u32 KeyReference(u32 keyType) { return (keyType | 0x8000) & 0xFFFF; }

}  // namespace

Bytes ImportCommand(u16 app, u16 cnt, u32 keyType, const ImportCipher &c) {
  const u32 l = static_cast<u32>(c.cipher.size());
  // The word l + 104 counts what follows it: 4 + 32 + 32 + 32 + 4 bytes and the cipher. A 16-byte
  // cipher gives 120 there and an Lc of 132.
  return Command(Ins::Import, 0x80, static_cast<u8>(keyType))
      .Be16(app)
      .Be16(cnt)
      .Be32(0x403)
      .Be32(l + 104)
      .Be32(256)
      .Data(c.x)
      .Data(c.y)
      .Data(c.hash)
      .Be32(l)
      .Data(c.cipher)
      .Done();
}

Bytes WriteSealCommand(u16 app, std::span<const u8> data) {
  return Command(Ins::WriteSeal).Be16(app).Be16(static_cast<u32>(data.size())).Data(data).Done();
}

Bytes ReadSealCommand(u16 app, u32 keyType) {
  return Command(Ins::ReadSeal).Be16(app).Be16(KeyReference(keyType)).Done();
}

Bytes LoadKeyCommand(u16 app, u32 keyType, u32 algId, std::span<const u8, 16> key) {
  return Command(Ins::LoadKey).Be16(app).Be16(0xFFFF).Be16(KeyReference(keyType)).Be32(algId).Be32(16).Data(key).Done();
}

Bytes StartCommand(Ins ins, u16 app, u16 keyRef, u32 algId, std::span<const u8> iv) {
  // A 16-byte IV gives 36 data bytes, an empty one 20.
  return Command(ins)
      .Be16(app)
      .Be16(0xFFFF)
      .Be16(keyRef)
      .Be32(algId)
      .Be16(static_cast<u32>(iv.size()))
      .Data(iv)
      .Zeros(8)
      .Done();
}

Bytes DataCommand(Ins ins, u16 app, u16 keyRef, std::span<const u8> data) {
  return Command(ins).Be16(app).Be16(0xFFFF).Be16(keyRef).Data(data).Done();
}

}  // namespace qe::eps
