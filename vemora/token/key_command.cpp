// Key-pair generation and the security operations: MSE (80 22) to choose the key, then PSO (80 2A).
#include "vemora/token/apdu_builder.h"
#include "vemora/token/pin_block.h"
#include "vemora/token/token_command.h"
#include "vemora/token/send_apdu.h"
#include "vemora/transport/secure_transport.h"

namespace vemora {
namespace {

// Compared with the low byte of the algorithm alone, in c_hashData, where it picks the SM3 refusal
// out of the other failures.
constexpr u8 kSm3Algorithm = 0xE7;
// The ISO 7816-4 status word for conditions of use not satisfied.
constexpr int kConditionsNotSatisfied = 0x6985;

// MSE, then PSO with the data: the reply of the PSO into output.
template <typename Mse, typename Pso>
int mseThenPso(VMDeviceSession *session, Mse mse, Pso pso, const ByteString &data, ByteString &output) {
  // The PSO relies on the key that the MSE has chosen, so it goes out only after the MSE got
  // 0x9000. A refused MSE returns its own status and output is not touched.
  ByteString apdu;
  mse(apdu);
  int rc = sendApdu(session, apdu);
  if (rc != VM_SW_SUCCESS) return rc;
  // The builders append; without the clear the PSO bytes would follow the MSE bytes in one APDU.
  apdu.clear();
  // A builder refuses data above 65535 bytes. By then the MSE has been accepted, so the token's
  // environment has changed although no PSO follows.
  if (!pso(data, apdu)) return VM_CMD_BAD_ARGUMENT;
  return sendApdu(session, apdu, output);
}

// Enciphering or deciphering in 240-byte pieces. A symmetric key is chosen before every piece with the
// chaining value (the iv, then the end of the last reply); an asymmetric one only before data shorter than
// one piece, longer data runs under the environment the caller set. The replies of all pieces are joined, so
// no reply is lost.
int cipherInPieces(VMDeviceSession *session, int p1, int p2, int keyId, bool isSym, const ByteString &data,
                   const ByteString &iv, ByteString &output) {
  std::vector<ByteString> pieces;
  // 500 bytes become pieces of 240, 240 and 20.
  VMPinBlock::splitData(data, pieces);
  // Empty data is cut into no pieces. One empty piece lets the loop run once, so the token still
  // gets a PSO and its status is the answer.
  if (pieces.empty()) pieces.push_back(ByteString());
  ByteString joined, chaining = iv, last;
  for (size_t i = 0; i < pieces.size(); ++i) {
    ByteString apdu;
    // For an asymmetric key the test is strict: 239 bytes send an MSE first, while 240 bytes, also
    // a single piece, go straight to the PSO.
    if (isSym || data.length() < VMPinBlock::kPieceSize) {
      VMApduBuilder::mse(p1, 0xB8, keyId, 0, isSym, chaining, ByteString(), apdu);
      int rc = sendApdu(session, apdu);
      if (rc != VM_SW_SUCCESS) return rc;
      apdu.clear();
    }
    // p2 only picks the builder here: 0x80 enciphers, any other value deciphers. A piece holds at
    // most 240 bytes, so its length field stays one byte.
    if (p2 == 0x80)
      VMApduBuilder::encipher(static_cast<int>(pieces[i].length()), pieces[i], apdu);
    else
      VMApduBuilder::decipher(static_cast<int>(pieces[i].length()), pieces[i], apdu);
    int rc = sendApdu(session, apdu, last);
    if (rc != VM_SW_SUCCESS) return rc;
    joined.append(last);
    if (isSym && !iv.isEmpty()) chaining = last.length() >= iv.length() ? last.right(iv.length()) : last;
  }
  // Set once, after the last piece: a failure halfway returns the status and leaves the caller's
  // output as it was, without the pieces already done.
  output = joined;
  return VM_SW_SUCCESS;
}

}  // namespace

// Only the status comes back; the public key is fetched separately, with c_readPublicKey.
int VMTokenCommand::c_genKeyPair(VMDeviceSession *session, int keyId, int param) {
  ByteString apdu;
  VMApduBuilder::genKeyPair(keyId, param, apdu);
  return sendApdu(session, apdu);
}

int VMTokenCommand::c_genKeyPair(VMDeviceSession *session, int keyId, int param, bool flag) {
  ByteString apdu;
  VMApduBuilder::genKeyPair(keyId, param, apdu, flag);
  return sendApdu(session, apdu);
}

int VMTokenCommand::c_encipher(VMDeviceSession *session, int keyId, bool isSym, const ByteString &data,
                               const ByteString &iv, ByteString &output) {
  return cipherInPieces(session, 0x81, 0x80, keyId, isSym, data, iv, output);
}

int VMTokenCommand::c_decipher(VMDeviceSession *session, int keyId, bool isSym, const ByteString &data,
                               const ByteString &iv, ByteString &output) {
  return cipherInPieces(session, 0x41, 0x86, keyId, isSym, data, iv, output);
}

// In contrast to c_encipher there is no iv and no cutting: the data travels in one PSO, and above
// 65535 bytes the answer is VM_CMD_BAD_ARGUMENT.
int VMTokenCommand::c_keyEncipher(VMDeviceSession *session, int keyId, const ByteString &data, ByteString &output) {
  return mseThenPso(session, [&](ByteString &a) { VMApduBuilder::setEncipherKey(keyId, a); }, VMApduBuilder::encrypt,
                    data, output);
}

int VMTokenCommand::c_keyDecipher(VMDeviceSession *session, int keyId, const ByteString &data, ByteString &output) {
  return mseThenPso(session, [&](ByteString &a) { VMApduBuilder::setDecipherKey(keyId, a); }, VMApduBuilder::decrypt,
                    data, output);
}

// The algorithm goes into the MSE together with the key; the PSO carries nothing but the data.
int VMTokenCommand::c_sign(VMDeviceSession *session, int keyId, int algorithm, const ByteString &data,
                           ByteString &output) {
  return mseThenPso(session, [&](ByteString &a) { VMApduBuilder::setSignKey(keyId, algorithm, a); },
                    VMApduBuilder::sign, data, output);
}

// A status other than 0x9000 may come from choosing the key as well as from the check itself,
// since both commands answer through the same return value.
int VMTokenCommand::c_verifySignature(VMDeviceSession *session, int keyId, const ByteString &data,
                                      ByteString &output) {
  return mseThenPso(session, [&](ByteString &a) { VMApduBuilder::setVerifyKey(keyId, a); },
                    VMApduBuilder::verifySignature, data, output);
}

// The hash travels in the MSE beside the key and the signature alone in the PSO, so the two
// commands must stay in this order.
int VMTokenCommand::c_verifyHashSignature(VMDeviceSession *session, int keyId, const ByteString &hash,
                                          const ByteString &signature, ByteString &output) {
  return mseThenPso(session, [&](ByteString &a) { VMApduBuilder::setVerifyHash(keyId, hash, a); },
                    VMApduBuilder::verifySignature64, signature, output);
}

int VMTokenCommand::c_transformBlock(VMDeviceSession *session, int keyId, const ByteString &data, ByteString &output) {
  // These two builders return the APDU instead of appending to one and have no failure answer,
  // hence the assignments and the fixed true that fit them to mseThenPso.
  return mseThenPso(session, [&](ByteString &a) { a = VMApduBuilder::setBlockKey(keyId); },
                    [](const ByteString &d, ByteString &a) {
                      a = VMApduBuilder::transformBlock(d);
                      return true;
                    },
                    data, output);
}

// Sets the hash environment, then feeds the data to the token piece by piece. No digest is handed
// back, only a status. Empty data has no pieces, so the set-up alone decides the result.
int VMTokenCommand::c_hashData(VMDeviceSession *session, int keyId, int algorithm, const ByteString &data) {
  ByteString apdu;
  VMApduBuilder::setHashParams(keyId, algorithm, apdu);
  int rc = sendApdu(session, apdu);
  // Just the pair of SM3 and 0x6985 becomes VM_CMD_HASH_REFUSED; other failures pass through. The
  // mask lets 0x01E7 count as SM3 too.
  if (rc != VM_SW_SUCCESS)
    return (algorithm & 0xFF) == kSm3Algorithm && rc == kConditionsNotSatisfied ? VM_CMD_HASH_REFUSED : rc;
  std::vector<ByteString> pieces;
  VMPinBlock::splitData(data, pieces);
  for (size_t i = 0; i < pieces.size(); ++i) {
    apdu.clear();
    // P2 marks the last piece with 0x9A and those before it with 0x9B: 500 bytes send 0x9B, 0x9B,
    // 0x9A, and 240 bytes a single 0x9A.
    VMApduBuilder::hashPart(i + 1 == pieces.size() ? 0x9A : 0x9B, pieces[i], apdu);
    rc = sendApdu(session, apdu);
    if (rc != VM_SW_SUCCESS) return rc;
  }
  return VM_SW_SUCCESS;
}

// The second parameter is sent before the first, and a refusal there stops the first. A low byte
// of zero skips that command, so 0x100 counts as zero; with both skipped the answer is success
// without contact with the token.
int VMTokenCommand::c_setPsoParams(VMDeviceSession *session, int first, int second) {
  ByteString apdu;
  if ((second & 0xFF) != 0) {
    VMApduBuilder::setPsoParamOn(second, apdu);
    int rc = sendApdu(session, apdu);
    if (rc != VM_SW_SUCCESS) return rc;
  }
  if ((first & 0xFF) != 0) {
    // The buffer may still hold the command sent above.
    apdu.clear();
    VMApduBuilder::setPsoParamOff(first, apdu);
    return sendApdu(session, apdu);
  }
  return VM_SW_SUCCESS;
}

}  // namespace vemora
