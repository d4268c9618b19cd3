/*
 * Connects to a token through the monitor's calls, sets up an enciphered channel with it and
 * carries commands over that channel. The usual order is openDevice, which fills the one shared
 * session, then openChannel, which runs establishChannel and reads the PIN key, then transmit for
 * each command. The session keeps its key as two XOR shares, joined only for a single wrap or
 * unwrap. A token that does not know the channel commands is used without enciphering, with
 * smEnabled false.
 */
#include "vemora/transport/secure_transport.h"

#include <cstring>
#include <mutex>
#include <string>

#include "vemora/crypto/digest.h"
#include "vemora/crypto/random.h"
#include "vemora/foundation/byte_buffer.h"
#include "vemora/foundation/wipe.h"
#include "vemora/monitor/monitor_exports.h"
#include "vemora/settings.h"
#include "vemora/trace.h"
#include "vemora/transport/secure_messaging.h"

namespace vemora {
namespace {

constexpr u32 kRsaLength = 128;
constexpr u32 kKeyLength = 16;
constexpr u32 kPinKeyAnswer = 132;

const u8 kGetChannelKey[] = {0x80, 0x71, 0x00, 0x02, 0x80};
const u8 kGetChannelSignature[] = {0x80, 0x71, 0x00, 0x01, 0x80};
// The last byte is Lc: 0x80 announces the 128-byte wrapped key that establishChannel appends.
const u8 kPutSessionKey[] = {0x80, 0x72, 0x00, 0x00, 0x80};
const u8 kReadPinKey[] = {0x80, 0xB1, 0x02, 0x62, 0x00};
// GET CHALLENGE for 16 bytes. On an enciphered channel it succeeds only if the answer opens under
// the session's key.
const u8 kChannelProbe[] = {0x00, 0x84, 0x00, 0x00, 0x10};

ByteString bytes(const u8 *data, u32 n) { return ByteString(data, n); }

// K = share A XOR share B, rebuilt for one use.
void rebuildKey(const VMDeviceSession &s, u8 key[16]) {
  // Callers check first that both shares are 16 bytes long.
  for (u32 i = 0; i < kKeyLength; ++i) key[i] = s.keyShareA[i] ^ s.keyShareB[i];
}

// The command as it goes to the monitor: the SM envelope 80 74 00 00 Lc enc, or the command itself.
int frameCommand(const VMDeviceSession &s, const ByteString &command, u8 *out, u32 *outLength) {
  // GET RESPONSE goes out plain even on an enciphered channel, since it only fetches the answer to
  // a command that was already wrapped.
  bool getResponse = command.length() >= 2 && command[0] == 0x00 && command[1] == 0xC0;
  if (!s.smEnabled || getResponse) {
    if (command.length() > VMSecureTransport::kBufferSize) return -1;
    std::memcpy(out, command.data(), command.length());
    *outLength = command.length();
    return 0;
  }
  if (s.keyShareA.length() != kKeyLength || s.keyShareB.length() != kKeyLength) return -1;
  u8 key[16];
  rebuildKey(s, key);
  u8 *body = out + 7;  // room for the longest header; moved into place below
  int n = smWrap(command.data(), command.length(), body, VMSecureTransport::kBufferSize - 7, key);
  VMSecureTransport::scrubBlock(key);
  if (n < 0) return -1;
  u32 length = static_cast<u32>(n);
  u8 header[7] = {0x80, 0x74, 0x00, 0x00};
  u32 headerLength = 5;
  // A 20-byte command pads to 24 and gets 80 74 00 00 18. A 300-byte one pads to 304, which no
  // longer fits one byte, and gets the extended form 80 74 00 00 00 01 30.
  if (length < 256) {
    header[4] = static_cast<u8>(length);
  } else {
    header[4] = 0x00;
    header[5] = static_cast<u8>(length >> 8);
    header[6] = static_cast<u8>(length);
    headerLength = 7;
  }
  // Behind a 5-byte header the body slides down by two bytes over itself, which memmove allows and
  // memcpy does not.
  std::memmove(out + headerLength, body, length);
  std::memcpy(out, header, headerLength);
  *outLength = headerLength + length;
  return 0;
}

// The plain answer of an SM exchange that came back 9000: the token's inner status word, or -1.
int openAnswer(const VMDeviceSession &s, const u8 *answer, u32 length, ByteString &response) {
  if (s.keyShareA.length() != kKeyLength || s.keyShareB.length() != kKeyLength) return -1;
  u8 key[16];
  rebuildKey(s, key);
  u8 plain[VMSecureTransport::kBufferSize];
  int n = smUnwrap(answer, length, plain, sizeof plain, key);
  VMSecureTransport::scrubBlock(key);
  int result = -1;
  // The last two plain bytes are the token's own status: 01 02 90 00 gives two data bytes and
  // 0x9000. Failed deciphering (-1) and bad padding (0) fall below 2 and leave `response` alone.
  if (n >= 2) {
    u32 dataLength = static_cast<u32>(n) - 2;
    response = bytes(plain, dataLength);
    result = plain[dataLength] << 8 | plain[dataLength + 1];
  }
  wipeMemory(plain, sizeof plain);
  return result;
}

// Guards the creation of the shared session; the session's fields are used outside it.
std::mutex sessionMutex;

}  // namespace

VMDeviceSession *VMSecureTransport::sharedSession() {
  std::lock_guard<std::mutex> lock(sessionMutex);
  static VMDeviceSession *session = nullptr;
  // One session serves the whole process and is not freed here. If the allocation fails the
  // pointer stays null, and the next call tries again.
  if (!session) session = new (std::nothrow) VMDeviceSession;
  return session;
}

int VMSecureTransport::listDevices(ByteString &names, int *count) {
  if (count) *count = 0;
  char buffer[kBufferSize] = {};
  unsigned length = 0, listed = 0;
  int rc = VM_Prtcl_EumDevice(buffer, &length, &listed);
  ByteString list;
  // The reported length is capped at the buffer size, so the search for names stays inside the
  // buffer. A `listed` count higher than the names present makes the call fail.
  if (rc == VM_SW_SUCCESS &&
      !copyNameList(reinterpret_cast<const u8 *>(buffer), length < kBufferSize ? length : kBufferSize, listed, list))
    rc = -1;
  if (rc != VM_SW_SUCCESS) {
    names.clear();
    return rc;
  }
  names = list;
  if (count) *count = static_cast<int>(listed);
  return rc;
}

int VMSecureTransport::openDevice(const ByteString &name, VMDeviceSession **session) {
  std::string text(reinterpret_cast<const char *>(name.data()), name.length());
  unsigned long handle = 0;
  int rc = VM_Prtcl_Connect(text.c_str(), &handle);
  if (rc != VM_SW_SUCCESS) return rc;
  VMDeviceSession *s = sharedSession();
  if (!s) {
    VM_Prtcl_DisConnect(handle);
    return -1;
  }
  // The same handle with a ready channel may still be usable, so a probe decides. If it passes,
  // VM_SESSION_REUSED tells the caller that the session's channel still stands; if not, the token
  // is disconnected and connected again before the session is reset.
  if (s->channelReady && s->handle == handle) {
    if (checkChannel(s) == VM_SW_SUCCESS) {
      if (session) *session = s;
      return VM_SESSION_REUSED;
    }
    VM_Prtcl_DisConnect(handle);
    rc = VM_Prtcl_Connect(text.c_str(), &handle);
    if (rc != VM_SW_SUCCESS) return rc;
  }
  s->reset(true);
  s->handle = handle;
  // The name is appended, so this relies on reset(true) leaving deviceName empty.
  s->deviceName.append(name);
  if (session) *session = s;
  return VM_SW_SUCCESS;
}

int VMSecureTransport::establishChannel(VMDeviceSession *session, const ByteString &) {
  if (!session) return -1;
  ByteString m, l;
  int rc = exchange(session, bytes(kGetChannelKey, 5), m);
  // This token has no secure channel. Marking the channel ready with smEnabled off makes transmit
  // send commands as they are.
  if (rc == VM_SW_NO_SUCH_COMMAND) {
    session->smEnabled = false;
    session->channelReady = true;
    return VM_SW_SUCCESS;
  }
  if (rc != VM_SW_SUCCESS) return VM_CHANNEL_FAILED;
  rc = exchange(session, bytes(kGetChannelSignature, 5), l);
  if (rc != VM_SW_SUCCESS) return rc;
  ByteString vendor;
  if (!vendorKey(loadSettings(), vendor)) return VM_CHANNEL_FAILED;
  // m is the token's channel key and l the signature over it. The check must pass before m is used
  // below to wrap a key, or the key could go to a device the vendor never signed for.
  if (m.length() != kRsaLength || l.length() != kRsaLength || !rsaVerifySha1(m, l, vendor)) return VM_CHANNEL_FAILED;

  // Both keys come from the channel constant, the token's m and l and the secret S that the monitor shares
  // with the token. Without the 16 bytes of S the keys would follow from public values alone: no channel then.
  char secret[kKeyLength] = {};
  unsigned secretLength = 0;
  int gotSecret = VM_Pcsc_GetData(secret, &secretLength);
  ByteString serRandom;
  if (gotSecret == VM_SW_SUCCESS && secretLength == kKeyLength)
    serRandom = bytes(reinterpret_cast<const u8 *>(secret), kKeyLength);
  wipeMemory(secret, sizeof secret);
  if (serRandom.length() != kKeyLength) return VM_CHANNEL_FAILED;
  ByteString encKey1, encKey2;
  // The two derivations differ only in m or l. If the first fails the second is not run, and the
  // failure path scrubs both results either way.
  bool derived = getEncKey(ByteString(), serRandom, m, encKey1) && getEncKey(ByteString(), serRandom, l, encKey2);
  wipeMemory(serRandom.data(), serRandom.length());
  if (!derived) {
    scrubKey(encKey1);
    scrubKey(encKey2);
    return VM_CHANNEL_FAILED;
  }
  ByteString wrapped;
  if (!rsaWrapKey(encKey1, m, wrapped)) {
    scrubKey(encKey1);
    scrubKey(encKey2);
    return VM_CHANNEL_FAILED;
  }
  ByteString put = bytes(kPutSessionKey, 5);
  put.append(wrapped);
  ByteString ignored;
  rc = exchange(session, put, ignored);
  if (rc != VM_SW_SUCCESS) {
    scrubKey(encKey1);
    scrubKey(encKey2);
    return rc;
  }
  // The session is reset only after the token has accepted the key, so a failure above leaves its
  // shares and flags as they were. The new shares and flags must be set after this call.
  session->reset(false);
  u8 k1[16], k2[16], shareA[16];
  std::memcpy(k1, encKey1.data(), kKeyLength);
  std::memcpy(k2, encKey2.data(), kKeyLength);
  scrubKey(encKey1);
  scrubKey(encKey2);
  // Both keys are turned round before use, so byte 0 of the cipher key is byte 15 of encKey1.
  reverseBytes(k1, kKeyLength);
  reverseBytes(k2, kKeyLength);
  // Share A XOR share B is k1 ^ k2 ^ k2 = k1, so the session key is the reversed encKey1 and k2
  // only masks it. With k1 = 5A and k2 = 0F, share A is 55, and 55 ^ 0F gives 5A again.
  for (u32 i = 0; i < kKeyLength; ++i) shareA[i] = k1[i] ^ k2[i];
  session->keyShareA = bytes(shareA, kKeyLength);
  session->keyShareB = bytes(k2, kKeyLength);
  scrubBlock(k1);
  scrubBlock(k2);
  scrubBlock(shareA);
  session->smEnabled = true;
  session->channelReady = true;
  return VM_SW_SUCCESS;
}

bool VMSecureTransport::vendorKey(const VemoraSettings &settings, ByteString &key) {
  const std::string &text = settings.vendorKey;
  if (text.empty()) {
    traceLine("no secure channel: no vendor key is configured (vendor_key in the settings file, or "
              "VEMO_VENDOR_KEY), so no token's channel key can be checked");
    return false;
  }
  key = hexToBytes(text.c_str(), static_cast<u32>(text.size()));
  // hexToBytes returns nothing for a non-hex digit, so this one test catches bad text as well as a
  // wrong size.
  if (key.length() != kRsaLength) {
    traceLine("no secure channel: the configured vendor key is not 256 hexadecimal digits");
    return false;
  }
  return true;
}

int VMSecureTransport::openChannel(VMDeviceSession *session, const ByteString &name) {
  int rc = establishChannel(session, name);
  if (rc != VM_SW_SUCCESS) return rc;
  ByteString answer;
  rc = transmit(session, bytes(kReadPinKey, 5), answer);
  // A token without this command still has a working channel; pinKeyModulus is then left
  // unchanged.
  if (rc == VM_SW_NO_SUCH_COMMAND) return VM_SW_SUCCESS;
  if (rc != VM_SW_SUCCESS) return rc;
  if (answer.length() != kPinKeyAnswer) return -1;
  // The old modulus is wiped before the first 128 of the answer's 132 bytes replace it.
  wipeMemory(session->pinKeyModulus.data(), session->pinKeyModulus.length());
  session->pinKeyModulus = answer.left(kRsaLength);
  wipeMemory(answer.data(), answer.length());
  return VM_SW_SUCCESS;
}

int VMSecureTransport::closeSession(VMDeviceSession *session) {
  if (!session) return -1;
  int rc = VM_Prtcl_DisConnect(static_cast<unsigned long>(session->handle));
  // The shared session is reset even when the disconnect fails; the caller still gets the
  // disconnect's code.
  if (VMDeviceSession *shared = sharedSession()) shared->reset(true);
  return rc;
}

int VMSecureTransport::checkChannel(VMDeviceSession *session) {
  ByteString answer;
  // Only the status matters here; the random bytes in the answer are dropped.
  return transmit(session, bytes(kChannelProbe, 5), answer);
}

int VMSecureTransport::transmit(VMDeviceSession *session, const ByteString &command, ByteString &response) {
  if (!session) return -1;
  ByteString current = command;
  // A token that keeps answering 61xx gets a bounded number of GET RESPONSE rounds, never an endless chain.
  for (int round = 0; round <= kMaxResponseFetches; ++round) {
    u8 out[kBufferSize];
    u32 outLength = 0;
    if (frameCommand(*session, current, out, &outLength) != 0) return -1;
    u8 answer[kBufferSize];
    unsigned answerLength = kBufferSize;
    int rc = VM_Prtcl_SendCmd(static_cast<int>(session->handle), out, outLength, answer, &answerLength);
    wipeMemory(out, sizeof out);
    // `rc` tells whether the monitor carried the exchange; the token's own status is in the last
    // two bytes of the answer, which is why at least 2 are required.
    if (rc != VM_SW_SUCCESS) return rc;
    if (answerLength < 2 || answerLength > kBufferSize) return -1;
    int sw = answer[answerLength - 2] << 8 | answer[answerLength - 1];
    if (sw == VM_SW_SUCCESS) {
      int result = VM_SW_SUCCESS;
      // On an enciphered channel the outer 9000 only says that the envelope was accepted. The
      // result is the inner status from openAnswer, which may be an error.
      if (session->smEnabled)
        result = openAnswer(*session, answer, answerLength - 2, response);
      else
        response = bytes(answer, answerLength - 2);
      wipeMemory(answer, sizeof answer);
      return result;
    }
    if ((sw >> 8) != 0x61) return sw;
    // The low byte of 61xx is the number of bytes waiting: 6110 leads to 00 C0 00 00 10, which
    // fetches 16.
    const u8 getResponse[] = {0x00, 0xC0, 0x00, 0x00, static_cast<u8>(sw & 0xFF)};
    current = bytes(getResponse, 5);
  }
  return -1;
}

int VMSecureTransport::exchange(VMDeviceSession *session, const ByteString &command, ByteString &response) {
  ByteString answer;
  int rc = transmit(session, command, answer);
  // transmit can fill its answer even when the inner status is an error; the local copy keeps that
  // data from the caller.
  if (rc == VM_SW_SUCCESS) response = answer;
  wipeMemory(answer.data(), answer.length());
  return rc;
}

bool VMSecureTransport::getEncKey(const ByteString &, const ByteString &serRandom, const ByteString &calcInfo,
                                  ByteString &encKey) {
  std::string constant = loadSettings().channelConstant;
  if (constant.size() != kChannelConstantLength) return false;
  ByteString input = bytes(reinterpret_cast<const u8 *>(constant.data()), kChannelConstantLength);
  input.append(calcInfo);
  if (!serRandom.isEmpty()) input.append(serRandom);
  ByteBuffer digest(64);
  // The key is the first 16 of the 20 bytes of SHA-1 over constant, calcInfo and serRandom, in
  // that order.
  bool done = sha1Digest(digest, input) == 0 && digest.length() >= kKeyLength;
  // The input contains the shared secret, so it is wiped on success and failure alike.
  wipeMemory(input.data(), input.length());
  if (done) encKey = bytes(digest.data(), kKeyLength);
  wipeMemory(digest.data(), digest.length());
  return done;
}

void VMSecureTransport::scrubKey(ByteString &key) {
  ByteBuffer fresh(kKeyLength + 1);
  if (randomBytes(kKeyLength, fresh) == 0)
    key = fresh.toByteString();
  else
    wipeMemory(key.data(), key.length());
}

// Overwrites the block with random bytes, or wipes it when none can be had. Afterwards it may
// still look like a key, so this must follow its last use.
void VMSecureTransport::scrubBlock(u8 block[16]) {
  ByteBuffer fresh(kKeyLength + 1);
  if (randomBytes(kKeyLength, fresh) == 0)
    std::memcpy(block, fresh.data(), kKeyLength);
  else
    wipeMemory(block, kKeyLength);
}

bool VMSecureTransport::judgeExistService() {
  unsigned char key[16];
  unsigned int length = 0;
  // Any nonzero return counts as an answer, whatever the code; the key itself is not used.
  bool answered = VM_Prtcl_GetSessKey(key, &length) != 0;
  wipeMemory(key, sizeof key);
  return answered;
}

}  // namespace vemora
