// The token layer's signing, verification, elliptic-curve and symmetric operations.
#include <cstring>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraOperation.h"
#include "karnelo/TokraSign.h"

using namespace Tokra;

namespace {

[[noreturn]] void Fail(u32 code) { LGN::ThrowLgnException(code); }

// Turns a returned code into an exception, for operations whose callers expect failures to be
// raised.
void Raise(u32 result) {
  if (result != 0) Fail(result);
}

}  // namespace

KRN_API u32 TokraT_RsaSign(u32 slot, u32 keyNo, u32 flags, const u8* data, u32 length, u8* out, u32* outLength) {
  // One of the two pointers is enough, so a null out passes as long as outLength is given.
  if (out == nullptr && outLength == nullptr) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    // A nonzero code is raised here, while TokraT_ECCSign below returns its code; callers of the
    // two must look for failures in different places.
    Raise(socket.Tokra_RsaSign(&config, static_cast<u8>(keyNo), flags, data, length, out, outLength));
    return 0u;
  });
}

KRN_API u32 TokraT_ECCSign(u32 slot, u32 keyNo, u32 /*ignored*/, const u8* data, u32 length, u8* out,
                           u32* outLength) {
  if (out == nullptr && outLength == nullptr) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    // The code goes back to the caller unchanged, and the ignored third argument has no effect on
    // the signature.
    return socket.Tokra_ECCSign(&config, static_cast<u8>(keyNo), data, length, out, outLength);
  });
}

KRN_API u32 TokraT_RsaSign_talv(u32 slot, S_TALV_SIGN_REQUEST* request) {
  if (request == nullptr) Fail(TOKRA_ERR_INVALID_PARAM);
  LGN::CTrace trace(__FILE__, __LINE__, LGN::g_TokenTrace, 6, 0, "TokraT_RsaSign_talv");
  // Only the key number and the two types are traced, not the data to be signed.
  trace("begin, KeyID:%08X, AlgType:%08X, KeyPairType:%08X", u32{request->keyNumber}, u32{request->algorithmType},
        u32{request->keyPairType});
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    // The caller's data is the digest the token signs (block B); no further blocks are shown.
    S_DEV_SIGN_HASH sign;
    // Fields not assigned below must read as zero or null, as a local structure starts with
    // indeterminate values.
    std::memset(&sign, 0, sizeof sign);
    // The key number is narrowed to one byte, so 0x102 would select key 2.
    sign.keyNumber = static_cast<u8>(request->keyNumber);
    sign.flags = request->flags;
    // Blocks A and B point to the same caller buffer with the same length. Nothing is copied here,
    // so the buffer must stay valid for the whole call.
    sign.dataA = request->data;
    sign.lengthA = request->length;
    sign.blockB = request->data;
    sign.lengthB = request->length;
    sign.outputLength = request->outputLength;
    sign.output = request->output;
    const u32 result = socket.Tokra_RsaSign_talv(&config, &sign);
    // sign is a local copy, so the length has to be carried back by hand. This happens for a
    // returned error too, but not when an exception leaves the lambda.
    request->outputLength = sign.outputLength;
    return result;
  });
}

KRN_API u32 TokraT_RsaVerify(u32 slot, u32 keyNo, u32 flags, const u8* signature, u32 signatureLength, u8* data,
                             u32* dataLength) {
  if (signature == nullptr || (data == nullptr && dataLength == nullptr)) Fail(TOKRA_ERR_INVALID_PARAM);
  // Unlike the signing calls, verification loads no device configuration.
  return OnSlot(slot, [&](CTokraSocketIns& socket) {
    return socket.Tokra_RsaVerify(static_cast<u8>(keyNo), flags, signature, signatureLength, data, dataLength);
  });
}

KRN_API u32 TokraT_EccVerify(u32 slot, u32 keyNo, u32 flags, const u8* signature, u32 signatureLength, u8* data,
                             u32* dataLength) {
  // The same argument rule as TokraT_RsaVerify: the signature is required, and either data or
  // dataLength.
  if (signature == nullptr || (data == nullptr && dataLength == nullptr)) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnSlot(slot, [&](CTokraSocketIns& socket) {
    return socket.Tokra_EccVerify(static_cast<u8>(keyNo), flags, signature, signatureLength, data, dataLength);
  });
}

KRN_API u32 TokraT_DevAlgCalc(u32 slot, u32 mode, u32 flags, const u8* key, const u8* in, u32 inLength, u8* out,
                              u32* outLength) {
  // The key is not part of this check; a null one is passed on to Tokra_DevAlgCalc.
  if (in == nullptr || (out == nullptr && outLength == nullptr)) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnSlot(slot, [&](CTokraSocketIns& socket) {
    return socket.Tokra_DevAlgCalc(mode, flags, key, in, inLength, out, outLength);
  });
}

KRN_API u32 TokraT_EccSign(u32 slot, u32 /*ignored*/, u32 /*keyNo*/, const u8* data, u32 /*length*/, u8* out,
                           u32* outLength) {
  if (data == nullptr || (out == nullptr && outLength == nullptr)) Fail(TOKRA_ERR_INVALID_PARAM);
  // The code is raised, so this lambda never returns normally. Having no return statement, it
  // needs the explicit u32, or its return type would be deduced as void.
  return OnSlot(slot, [&](CTokraSocketIns& socket) -> u32 { Fail(socket.Tokra_EccSign()); });
}

KRN_API u32 TokraT_EccEncrypt(u32 slot, u32 keyNo, const u8* in, u32 inLength, u8* out, u32* outLength) {
  if (in == nullptr || (out == nullptr && outLength == nullptr)) Fail(TOKRA_ERR_INVALID_PARAM);
  return OnSlot(slot, [&](CTokraSocketIns& socket) {
    // The method's code is the result, so the caller must check it before using out.
    return socket.Tokra_EccEncrypt(static_cast<u8>(keyNo), in, inLength, out, outLength);
  });
}

KRN_API u32 TokraT_EccDecrypt(u32 slot, u32 keyNo, const u8* in, u32 inLength, u8* out, u32* outLength) {
  if (in == nullptr || (out == nullptr && outLength == nullptr)) Fail(TOKRA_ERR_INVALID_PARAM);
  // Takes the same route as TokraT_EccEncrypt, without loading the configuration; a connection
  // failure is thrown, while the method's own code is returned.
  return OnSlot(slot, [&](CTokraSocketIns& socket) {
    return socket.Tokra_EccDecrypt(static_cast<u8>(keyNo), in, inLength, out, outLength);
  });
}
