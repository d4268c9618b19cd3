// Session, file, random-number and PIN commands.
#include "vemora/token/token_command.h"

#include "vemora/foundation/wipe.h"
#include "vemora/token/apdu_builder.h"
#include "vemora/token/pin_block.h"
#include "vemora/token/send_apdu.h"
#include "vemora/transport/secure_transport.h"

namespace vemora {
namespace {

// A signed copy of the piece size, so that offsets and lengths are computed in int.
constexpr int kPiece = static_cast<int>(VMPinBlock::kPieceSize);
constexpr int kChallengeLength = 16;

bool validPinRef(int pinRef) { return pinRef == 1 || pinRef == 2; }

// A fresh challenge, the PIN block over it, then the PIN command that carries the block.
template <typename Build>
int sendPinBlock(VMDeviceSession *session, const ByteString &pin, const ByteString &secondPin, int mode,
                 const ByteString &params, Build build) {
  // The PIN commands share this path and differ in the mode and in the command that build makes.
  // The challenge goes into the block, so it must be fetched first, and a failure to get it ends
  // the operation before any PIN is handled.
  ByteString challenge;
  int rc = VMTokenCommand::c_getRandom(session, kChallengeLength, challenge);
  if (rc != VM_SW_SUCCESS) return rc;
  ByteString block;
  // Fails, for instance, when the PINs are too long: beside the 16-byte challenge a single PIN may
  // have at most 100 bytes. The PIN command is then not sent.
  if (VMPinBlock::makePinBlock(session, pin, secondPin, challenge, block, mode, false, params) != 0)
    return VM_CMD_BAD_REPLY;
  ByteString apdu;
  build(block, apdu);
  rc = sendApdu(session, apdu);
  // Done whatever the status was, before the result is returned.
  wipeMemory(apdu.data(), apdu.length());
  return rc;
}

// One READ BINARY or GET CHALLENGE of n bytes, appended to data on success.
template <typename Build>
int readPiece(VMDeviceSession *session, Build build, int n, ByteString &data, int keep) {
  // n is what the token is asked for and keep what the caller wants of it. A longer reply is cut
  // to keep bytes, a shorter one is appended as it is, so a caller that needs an exact length must
  // check the total.
  ByteString apdu, reply;
  if (!build(n, apdu)) return VM_CMD_BAD_ARGUMENT;
  int rc = sendApdu(session, apdu, reply);
  if (rc == VM_SW_SUCCESS) data.append(keep < static_cast<int>(reply.length()) ? reply.left(static_cast<u32>(keep)) : reply);
  return rc;
}

}  // namespace

bool VMTokenCommand::c_enumDevice(ByteString &names, int *count) {
  return VMSecureTransport::listDevices(names, count) == VM_SW_SUCCESS;
}

int VMTokenCommand::c_connect(const ByteString &name, VMDeviceSession **session) {
  // A reused session skips the channel set-up and is reported as plain success, so the caller
  // cannot tell it from a new one.
  int rc = VMSecureTransport::openDevice(name, session);
  if (rc == VM_SESSION_REUSED) return VM_SW_SUCCESS;
  if (rc != VM_SW_SUCCESS) return rc;
  // A refused set-up ends the monitor connection it opened: the caller gets no session to close, and the
  // next connect would take the shared session's handle over.
  rc = VMSecureTransport::openChannel(*session, name);
  if (rc != VM_SW_SUCCESS) VMSecureTransport::closeSession(*session);
  return rc;
}

int VMTokenCommand::c_disconnect(VMDeviceSession *session) { return VMSecureTransport::closeSession(session); }

// Kind 2 needs at least four bytes with 03 first and 16 at index 3, as in 03 92 01 16; other
// replies of two bytes or more give kind 1. On a failure kind is not written.
int VMTokenCommand::c_getTokenKind(VMDeviceSession *session, int *kind) {
  ByteString apdu, reply;
  VMApduBuilder::getTokenInfo(apdu);
  int rc = sendApdu(session, apdu, reply);
  if (rc != VM_SW_SUCCESS) return rc;
  if (reply.length() < 2) return VM_CMD_BAD_REPLY;
  *kind = reply.length() >= 4 && reply[0] == 0x03 && reply[3] == 0x16 ? 2 : 1;
  return VM_SW_SUCCESS;
}

int VMTokenCommand::c_getTokenInfo(VMDeviceSession *session, VMTokenInfo &info) {
  ByteString apdu, reply;
  VMApduBuilder::getTokenInfo(apdu);
  int rc = sendApdu(session, apdu, reply);
  if (rc != VM_SW_SUCCESS) return rc;
  // A reply that came with 0x9000 but is not a token-information record is turned into
  // VM_CMD_BAD_REPLY, and info keeps its former content.
  return info.parse(reply) ? static_cast<int>(VM_SW_SUCCESS) : static_cast<int>(VM_CMD_BAD_REPLY);
}

int VMTokenCommand::c_getTokenInfoEx(VMDeviceSession *session, ByteString &response) {
  ByteString apdu;
  VMApduBuilder::getTokenInfoEx(apdu);
  return sendApdu(session, apdu, response);
}

int VMTokenCommand::c_getPinFlag(VMDeviceSession *session, bool *flag) {
  ByteString apdu, reply;
  VMApduBuilder::getTokenInfo(apdu);
  int rc = sendApdu(session, apdu, reply);
  // Index 41 needs a reply of at least 42 bytes; a shorter one gives false, not an error. On a
  // failed command flag keeps its old value.
  if (rc == VM_SW_SUCCESS) *flag = reply.length() >= 42 && reply[41] == 0x01;
  return rc;
}

// The read and update commands name no file, so they work on the one selected here; the selection
// has to come first.
int VMTokenCommand::c_selectFile(VMDeviceSession *session, const ByteString &fileId) {
  ByteString apdu;
  VMApduBuilder::selectFile(fileId, apdu);
  return sendApdu(session, apdu);
}

// Reads in steps of 240 bytes: 500 bytes from offset 10 are asked for as 240 at 10, 240 at 250 and
// 20 at 490. data is cleared first and grows piece by piece, so after a failure in a later piece
// it still holds the earlier ones.
int VMTokenCommand::c_readBinary(VMDeviceSession *session, int offset, int length, ByteString &data) {
  if (length < 0) return VM_CMD_NEGATIVE_LENGTH;
  data.clear();
  // Le 00 would ask for 256 bytes: a read of nothing sends nothing.
  if (length == 0) return VM_SW_SUCCESS;
  int count = 0, rest = 0;
  VMPinBlock::splitReadLength(length, &count, &rest);
  // Makes a builder tied to one file offset, in the form readPiece expects. The inner lambda
  // copies the offset because it lives on after this call has returned.
  auto at = [&](int pieceOffset) {
    return [=](int n, ByteString &apdu) { return VMApduBuilder::readBinary(pieceOffset, n, apdu); };
  };
  int rc = VM_SW_SUCCESS;
  for (int i = 0; i < count; ++i) {
    rc = readPiece(session, at(offset + kPiece * i), kPiece, data, kPiece);
    if (rc != VM_SW_SUCCESS) return rc;
  }
  if (rest > 0) rc = readPiece(session, at(offset + kPiece * count), rest, data, rest);
  return rc;
}

// Writes in the same steps as c_readBinary. The pieces are separate commands: when a later one
// fails, those before it have already been accepted by the token and are not undone.
int VMTokenCommand::c_updateBinary(VMDeviceSession *session, int offset, int length, const ByteString &data) {
  if (length < 0) return VM_CMD_NEGATIVE_LENGTH;
  // The two lengths must agree, since the pieces are cut from data by offsets computed from
  // length.
  if (static_cast<u32>(length) != data.length()) return VM_CMD_BAD_ARGUMENT;
  int count = 0, rest = 0;
  VMPinBlock::splitWriteLength(length, &count, &rest);
  // pieceOffset counts in the file and from in data. Both advance by 240 per piece, but only the
  // first starts at the caller's offset.
  auto write = [&](int pieceOffset, u32 from, u32 n) {
    ByteString apdu;
    if (!VMApduBuilder::updateBinary(pieceOffset, static_cast<int>(n), data.sub(from, n), apdu))
      return static_cast<int>(VM_CMD_BAD_ARGUMENT);
    return sendApdu(session, apdu);
  };
  // Below 240 bytes the split reports 0 and 0, so the whole length goes out here in one command.
  // Length 0 takes this way too, whereas a read of nothing sends nothing.
  if (count == 0) return write(offset, 0, static_cast<u32>(length));
  int rc = VM_SW_SUCCESS;
  for (int i = 0; i < count; ++i) {
    rc = write(offset + kPiece * i, static_cast<u32>(kPiece * i), kPiece);
    if (rc != VM_SW_SUCCESS) return rc;
  }
  if (rest > 0) rc = write(offset + kPiece * count, static_cast<u32>(kPiece * count), static_cast<u32>(rest));
  return rc;
}

// The bytes are gathered in a buffer of their own, and random is replaced only once the full
// length is there. For 250 bytes the token is asked for 240 and then 16, of which 10 are kept; 10
// bytes alone are asked for as 10.
int VMTokenCommand::c_getRandom(VMDeviceSession *session, int length, ByteString &random) {
  if (length < 0) return VM_CMD_BAD_ARGUMENT;
  if (length == 0) {
    random.clear();
    return VM_SW_SUCCESS;
  }
  int count = 0, rest = 0;
  VMPinBlock::splitReadLength(length, &count, &rest);
  ByteString collected;
  int rc = VM_SW_SUCCESS;
  for (int i = 0; i < count; ++i) {
    rc = readPiece(session, VMApduBuilder::getChallenge, kPiece, collected, kPiece);
    if (rc != VM_SW_SUCCESS) return rc;
  }
  // After whole pieces, a rest below 16 bytes takes the start of a 16-byte answer.
  if (rest > 0) rc = readPiece(session, VMApduBuilder::getChallenge, count > 0 && rest < 16 ? 16 : rest, collected, rest);
  if (rc != VM_SW_SUCCESS) return rc;
  // readPiece accepts short replies, so the total is checked here; too few random bytes are an
  // error and not a shorter result.
  if (collected.length() != static_cast<u32>(length)) return VM_CMD_BAD_REPLY;
  random = collected;
  return VM_SW_SUCCESS;
}

int VMTokenCommand::c_verifyPin(VMDeviceSession *session, int pinRef, const VMPinRecord &pin) {
  // The reference is checked before the challenge is fetched, so a bad one costs no exchange with
  // the token.
  if (!validPinRef(pinRef)) return VM_CMD_BAD_ARGUMENT;
  return sendPinBlock(session, pin.pin, ByteString(), VM_PIN_BLOCK_ONE_PIN, ByteString(),
                      [&](const ByteString &block, ByteString &apdu) { VMApduBuilder::verifyPin(pinRef, block, apdu); });
}

// No reply bytes are passed on: what the token says about the tries has to be read from the
// returned status.
int VMTokenCommand::c_getPinTries(VMDeviceSession *session, int pinRef) {
  if (!validPinRef(pinRef)) return VM_CMD_BAD_ARGUMENT;
  ByteString apdu;
  VMApduBuilder::pinTries(pinRef, apdu);
  return sendApdu(session, apdu);
}

int VMTokenCommand::c_changePin(VMDeviceSession *session, int pinRef, const VMPinRecord &oldPin,
                                const VMPinRecord &newPin) {
  if (!validPinRef(pinRef)) return VM_CMD_BAD_ARGUMENT;
  // The order counts: the old PIN comes first in the block, then the new one, both under a single
  // challenge.
  return sendPinBlock(session, oldPin.pin, newPin.pin, VM_PIN_BLOCK_TWO_PINS, ByteString(),
                      [&](const ByteString &block, ByteString &apdu) { VMApduBuilder::changePin(pinRef, block, apdu); });
}

int VMTokenCommand::c_resetPin(VMDeviceSession *session, int pinRef, int attribute, const ByteString &newPin) {
  // The two bytes take the first and fifth place of the structured part of the block; each value
  // is cut to its low eight bits.
  const u8 params[] = {static_cast<u8>(pinRef), static_cast<u8>(attribute)};
  // The new PIN is passed as the second PIN because the structured mode reads no other. The first
  // stays empty.
  return sendPinBlock(session, ByteString(), newPin, VM_PIN_BLOCK_STRUCTURED, ByteString(params, 2),
                      [&](const ByteString &block, ByteString &apdu) { VMApduBuilder::resetPin(pinRef, block, apdu); });
}

int VMTokenCommand::c_resetPin(VMDeviceSession *session, int pinRef, const VMPinRecord &pin) {
  if (!validPinRef(pinRef)) return VM_CMD_BAD_ARGUMENT;
  return c_resetPin(session, pinRef, 0x00, pin.pin);
}

// Builds the same kind of block as c_verifyPin but takes no PIN reference, and sends it in a
// command of its own.
int VMTokenCommand::c_submitPinBlock(VMDeviceSession *session, const VMPinRecord &pin) {
  return sendPinBlock(session, pin.pin, ByteString(), VM_PIN_BLOCK_SUBMIT, ByteString(),
                      [&](const ByteString &block, ByteString &apdu) { VMApduBuilder::submitPinBlock(block, apdu); });
}

int VMTokenCommand::c_pollCompletion(VMDeviceSession *session, ByteString &response) {
  ByteString apdu;
  VMApduBuilder::pollCompletion(apdu);
  return sendApdu(session, apdu, response);
}

// The reply is handed over as it came, with no check of its form.
int VMTokenCommand::c_getKeyInfo(VMDeviceSession *session, int keyId, ByteString &output) {
  ByteString apdu;
  VMApduBuilder::getKeyInfo(keyId, apdu);
  return sendApdu(session, apdu, output);
}

int VMTokenCommand::c_readPublicKey(VMDeviceSession *session, int keyId, ByteString &output) {
  ByteString apdu;
  VMApduBuilder::readPublicKey(keyId, apdu);
  return sendApdu(session, apdu, output);
}

// Sends the caller's APDU unchanged: no builder and no range check of this layer comes between.
int VMTokenCommand::c_transmit(VMDeviceSession *session, const ByteString &apdu, ByteString &response) {
  return sendApdu(session, apdu, response);
}

// Answers success without using the session or reaching the token.
int VMTokenCommand::c_nullCommand(VMDeviceSession *) { return VM_SW_SUCCESS; }

bool VMTokenCommand::c_judgeExistService() { return VMSecureTransport::judgeExistService(); }

}  // namespace vemora
