#include "vemora/token/token_command.h"

namespace vemora {
namespace {

// The bytes [from, from + n) of reply, or as many as it has.
ByteString range(const ByteString &reply, u32 from, u32 n) {
  if (from >= reply.length()) return ByteString();
  return reply.sub(from, reply.length() - from < n ? reply.length() - from : n);
}

}  // namespace

bool VMTokenInfo::parse(const ByteString &reply) {
  if (reply.length() < 3 || reply[0] != 0x03 || reply[1] != 0x92 || reply[2] != 0x01) return false;
  header = range(reply, 0, 8);
  kindByte = range(reply, 8, 1);
  pinFlag = range(reply, 41, 1);
  serialNumber = range(reply, 9, 16);
  idHex = range(reply, 25, 16).toHex();
  infoFlag = ByteString(static_cast<u8>(1), 1);
  return true;
}

}  // namespace vemora
