// The wire side of the monitor service's message port: port name, message ids, fixed-width ASCII numbers,
// status values and the masking of payloads with the per-call session key. Shared by the client and, being
// plain data, readable by the fake monitor's author as the contract.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vemora/vm_types.h"

namespace vemora::monitor {

using Bytes = std::vector<u8>;

inline constexpr const char kPortName[] = "VEMO_TALV_MONITER_KEY";

enum : u32 {
  VM_MSG_ENUM_DEVICE = 0x95574401,
  VM_MSG_CONNECT = 0x95574402,
  VM_MSG_DISCONNECT = 0x95574403,
  VM_MSG_SEND_CMD = 0x95574404,
  VM_MSG_GET_SESSION_KEY = 0x95574406,
  VM_MSG_GET_DATA = 0x95574407,
};

constexpr int kStatusSuccess = 36864;           // 0x9000
constexpr int kStatusDisconnected = 1;          // success of VM_MSG_DISCONNECT
constexpr size_t kKeyLength = 16;
constexpr size_t kMaxDevices = 4;
constexpr size_t kMaxNameArea = 512;
constexpr size_t kMaxName = 1024;
constexpr size_t kMaxApdu = 1024;
constexpr size_t kMaxReply = 1024;
constexpr size_t kMaxTransmitReply = 1036;
constexpr unsigned long kMaxHandle = 99999999;  // handles travel as 8 decimal digits

// Byte j of the payload XOR key[j mod 16]; the same operation unmasks.
void applyMask(Bytes &payload, const u8 key[16]);
// K[i] = R[i] XOR X[i], a zero byte becoming 0x01.
void deriveKey(const u8 r[16], const u8 x[16], u8 key[16]);
// Reads width bytes at offset as a decimal number: leading spaces and a sign allowed, reading stops at the
// first other character. nullopt when the field lies outside the data or holds no digit.
std::optional<long> readNumber(const Bytes &data, size_t offset, size_t width);
// value as zero-padded decimal text of the width (the value must fit).
std::string fixedWidth(unsigned long value, int width);

}  // namespace vemora::monitor
