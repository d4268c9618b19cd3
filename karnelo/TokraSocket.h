// The command object: one daemon connection carrying the commands of one operation, and its exchange
// primitive Execute.
#pragma once

#include <vector>

#include "karnelo/Bin/LGN30/lgnbuffer.h"
#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/Bin/LGN30/lgnhelper.h"
#include "karnelo/ClientSocket.h"
#include "karnelo/TokraRecords.h"

namespace Tokra {

inline constexpr u32 TOKRA_ANSWER_ROOM = 16384;
inline constexpr u32 TOKRA_SOCKET_PATH_ROOM = 1028;
inline constexpr u32 TOKRA_MANAGEMENT_SLOT = 0;

// What a trace of an exchange may show. Commands carry PINs, PIN blocks and keys, so by default only the
// command header and the lengths are traced; a caller whose command and answer hold no secret may ask for
// the whole bytes.
enum class ExchangeTrace { HeaderOnly, Full };

// Builds the socket path of a slot inside the folder: <folder>/.KRN_TALV.sock for the management socket
// (slot 0), <folder>/.KRN_TALV_<slot>.sock otherwise. False when it does not fit the room.
bool BuildTokraSocketPath(char* out, size_t room, const char* folder, u32 slot);

// Reads one daemon answer of *length bytes: a status word at its end (length reduced by 2, last error
// 0xE0E00000 + SW, the status word answered), or the 6-byte transport-error form [code u32 big-endian][FF FF]
// (last error = code, length kept, 0xFFFFFFFF answered). An answer too short for a status word raises
// LGN::CLgnException 0xFFFFFFFF.
u32 ParseTokraAnswer(const u8* answer, u32* length, u32* lastError);

// Size of the caller's buffer that a device parameter's contract gives (0 for ids without a buffer).
u32 DeviceParamRoom(u32 id);

// Bytes of a binary-file piece: a read answer carries the piece and the status word in 16,384 bytes, and a
// write command carries the piece behind a 7-byte header.
inline constexpr u32 TOKRA_FILE_PIECE = 4096;

// A command header with Lc, in the extended form (00 Lh Ll) when the data does not fit one byte, followed by
// the data. Held as secret bytes: the data is often a wrapped PIN or a key.
SecretBytes BuildApdu(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length);

class CTokraSocketIns;
struct S_DEV_KEYPAIRINFO;
struct S_DEV_SIGN_HASH;
// Tries left (byte 2) of the PIN status word that the 5-byte command reads; false (sw = the failing status
// or TOKRA_ERR_INVALID_DATA) when the read fails.
bool ReadTries(CTokraSocketIns& socket, const u8* statusCommand, u8& tries, u32& sw);
// After a confirmed PIN command: 0xE0E06983 when no try is left, 0xE0E063C0 + tries when fewer are left than
// before, else the status word of the read.
u32 TriesReport(CTokraSocketIns& socket, const u8* statusCommand, u8 before);

class CTokraSocketIns : public ClientSocket {
 public:
  CTokraSocketIns();
  // Sends on a connection owned by someone else (an operation in progress); never closes it.
  explicit CTokraSocketIns(int borrowedDescriptor);
  // Closes a connection it opened itself and that is still open.
  ~CTokraSocketIns();

  // Builds the socket path for the slot from the socket-folder setting, stores the slot and clears the
  // last error; answers 0.
  u32 Init(u32 slot);
  // Connects to the path of Init; throws LGN::CLgnException 0x8010002E when the daemon cannot be reached.
  u32 ConnectSocket();
  // Wipes the answer buffer, then closes the connection.
  void CloseSocket();

  // One exchange: sends the command, reads one answer (bounded by the daemon_timeout_ms setting).
  // Answers the status word (answer length reduced by 2, last error 0xE0E00000 + SW), or 0xFFFFFFFF for the
  // daemon's 6-byte transport-error answer (last error = its code, length stays 6). Throws
  // LGN::CLgnException with 0xFFFFFFFF, 0xFFFFFFFE or 0xFFFFFFFD when the exchange itself fails, and with
  // 0xFFFFFFFF for an answer too short to hold a status word.
  u32 Execute(const u8* command, u32 commandLength, u8* answer, u32* answerLength,
              ExchangeTrace trace = ExchangeTrace::HeaderOnly);
  // Execute into the object's own answer buffer; GetLength and GetData then describe the answer.
  u32 Execute(const u8* command, u32 commandLength, ExchangeTrace trace = ExchangeTrace::HeaderOnly);

  int GetSocketID() const { return GetClientID(); }
  u32 GetSlotID() const { return m_slot; }
  u32 GetLength() const { return m_answerLength; }
  u32 GetLastError() const { return m_lastError; }
  const char* GetPath() const { return m_path; }
  const u8* GetData() const { return m_answer; }
  // Copies length bytes of the answer from the offset; false (and nothing copied) when the answer is shorter.
  bool GetData(u8* destination, u32 offset, u32 length) const;
  bool GetData(u8* destination, u32 length) const { return GetData(destination, 0, length); }
  // Copies the whole answer; false (and nothing copied) when it does not fit the room.
  bool GetAllData(u8* destination, u32 room) const;

  // Management socket (TokraManagement.cpp). Answers too short for what they must carry raise
  // TOKRA_ERR_INVALID_DATA; a status word other than 90 00 raises the last error.
  u32 Tokra_ContextInit(u32* context);
  u32 Tokra_ContextFinal() { return 0; }
  // Copies at most *count ids (the capacity, in) and stores the number of slots the daemon reported (out),
  // so a caller with too little room learns how much it needs.
  u32 Tokra_GetReaderList(u32* ids, u32* count);
  u32 Tokra_DeviceExists(u32 slot);
  // 0 with the record and *offset filled; TOKRA_ERR_GENERAL when the daemon has no event. An event that is
  // not exactly one record long raises TOKRA_ERR_INVALID_DATA.
  u32 Tokra_WaitForEvent(u8 flag, u32 value, TOKRA_EVENT_INFO* record, u32* offset);
  // Sends the record (a zeroed one when none is given); the answer is not examined.
  u32 Tokra_AppendEventInfo(u32 slot, const TOKRA_EVENT_INFO* record);

  // Slot socket (TokraDevice.cpp).
  u32 Tokra_LoadConfig(S_DEV_CONFIG* config);
  u32 Tokra_ReadBin(u16 fileId, u32 offset, u32 length, u8* output);
  u32 Tokra_UpdateBin(u16 fileId, u32 offset, u32 length, const u8* data);
  u32 SelectICFile(u8 p2, u16 fileId);
  u32 Tokra_SelectPath(u16 fileId);
  // Returns (never raises) the last error of a failing command.
  u32 Tokra_GetRandBytes(u8* output, u32 length);
  u32 SetPinFlags(u32 flags);
  u32 CleanCacheInServer();
  // One device parameter (TokraDeviceParam.cpp). room is the size of the buffer; 0 takes the size the
  // parameter's contract gives (DeviceParamRoom).
  u32 Tokra_DeviceParam(S_DEV_CONFIG* config, u32 id, void* buffer, u32 room = 0);

  // PIN commands (TokraPin.cpp). PINs and keys travel wrapped with the token's RSA key 27 or under secure
  // messaging keyed by the PIN itself; none of these exchanges is ever traced beyond its header.
  u32 Tokra_VerifyPin(S_DEV_CONFIG* config, u32 pinType, const u8* pin, u32 length);
  u32 Tokra_ChangePin(S_DEV_CONFIG* config, u32 pinType, const u8* oldPin, u32 oldLength, const u8* newPin,
                      u32 newLength);
  u32 Tokra_SetPin(S_DEV_CONFIG* config, u32 pinType, const u8* key, u32 keyLength, const u8* newPin,
                   u32 newLength);
  u32 Tokra_ReloadPin(u32 slot, const u8* soKey, u32 soKeyLength, const u8* newPin, u32 newLength);
  u32 Tokra_InitDevice(S_DEV_CONFIG* config, const S_DEV_INITINFO* init);
  u32 VerifyKey(u8 reference, const u8* key, u32 length);
  // The user PIN's plain forms, without RSA wrapping or a button: the status word of 84 20 00 00 04 with the
  // challenge enciphered under the 0xFF-padded PIN, and of 84 24 00 00 14 with the new PIN and the challenge
  // enciphered under the old one. PINs longer than 16 bytes raise 0xE0110001.
  u32 VerifyUserPin(const u8* pin, u32 length);
  u32 ChangeUserPin(const u8* oldPin, u32 oldLength, const u8* newPin, u32 newLength);
  u32 VerifySoPin(const u8* key, u32 length) { return VerifyKey(0, key, length); }
  u32 VerifyUserPinRSA(S_DEV_CONFIG* config, const u8* pin, u32 length);
  u32 ChangeUserPinRSA(S_DEV_CONFIG* config, const u8* oldPin, u32 oldLength, const u8* newPin, u32 newLength);
  u32 SetUserPinRSA(S_DEV_CONFIG* config, const u8* soKey, u32 soKeyLength, const u8* newPin, u32 newLength);
  u32 ChangeSoPin(const u8* oldKey, u32 oldLength, const u8* newKey, u32 newLength);
  u32 ReloadUserPin(const u8* soKey, u32 soKeyLength, const u8* newPin, u32 newLength);
  u32 InitDevPlain(S_DEV_CONFIG* config, const u8* pin, u32 length);
  u32 InitDevRSA(S_DEV_CONFIG* config, const u8* matrixKey, const u8* pin, u32 length, u32 form);
  // Wraps data (with 8 challenge bytes appended when asked) under the token's RSA key: 0x9000 with the
  // cipher, a failing status word, or TOKRA_ERR_GENERAL when the encryption fails.
  u32 RSA_PubkeyEnc(u8 keyNumber, const u8* data, u32 length, bool addChallenge, std::vector<u8>& cipher);
  u32 ExportPubKeyInfo(u8 keyNumber, std::vector<u8>& modulus, std::vector<u8>& exponent);
  void SetLastError(u32 code) { m_lastError = code; }
  // GET CHALLENGE of length bytes into out: 0x9000, the card's status word, or TOKRA_ERR_INVALID_DATA for a
  // short answer.
  u32 GetChallenge(u8 length, u8* out);

  // Private-key deletion and unlocking (TokraPinKeys.cpp); all confirmed on the token or keyed by secrets
  // that are never traced.
  u32 DeletePriKey(S_DEV_CONFIG* config, u32 count, u32* keyNumbers);
  u32 X_DeleteCOSPriKey(S_DEV_CONFIG* config, u32 count, u32* keyNumbers);
  u32 X_DeleteCOSPriKey(S_DEV_CONFIG* config, u32 keyNumber);
  // Deletes private key n with E0 44 00 n 00 and the button: 0 when confirmed, else the status word or the
  // confirmation's result.
  u32 DeleteCOSPriKey(S_DEV_CONFIG* config, u32 keyNumber);
  u32 WriteUnlockKey(const u8* secret, u32 length, u8 macFlag);
  u32 UnlockKey(const u8* secret, u32 length, u8 macFlag);

  // Key pairs (TokraKeyPair.cpp). Key blobs hold private components: they travel only in wiping buffers and
  // their commands are traced by header only.
  u32 Tokra_GeneratePairKey(u8 keyNumber, u32 bits);
  u32 Tokra_GeneratePairKeyEx(u32 mode, S_DEV_KEYPAIRINFO* records);
  u32 X_GenPairKeyEx(u32 mode, u32 which, S_DEV_KEYPAIRINFO* record);
  u32 Tokra_ImportPairKey(u8 keyNumber, u32 flags, const u8* blob, u32 length);
  // *length: the room of output (in) and the bytes written (out); a null output gives the size to reserve.
  u32 Tokra_ExportPairKey(u8 keyNumber, u32 flags, u8* output, u32* length);
  u32 Tokra_RsaEncrypt(u8 keyNumber, const u8* data, u32 length, u8* output, u32* outputLength);
  u32 Tokra_RsaDecrypt(u8 keyNumber, const u8* data, u32 length, u8* output, u32* outputLength);
  // The public part of key n: E0 B4 01 (modulus or point) or 02 (exponent); raises the last error, and
  // 0xE0110002 for an empty part, one above 256 bytes, or one other than `expected` bytes when that is not 0.
  std::vector<u8> ReadPublicPart(u8 part, u8 keyNumber, u32 expected = 0);

  // Signing, verification, the token's elliptic-curve encryption and the symmetric calculation
  // (TokraSign.cpp). Outputs take the caller's room in their length (0xE0110055 with the needed length).
  u32 Tokra_RsaSign(S_DEV_CONFIG* config, u8 keyNumber, u32 flags, const u8* hash, u32 length, u8* output,
                    u32* outputLength);
  u32 Tokra_RsaSign_talv(S_DEV_CONFIG* config, S_DEV_SIGN_HASH* request);
  u32 Tokra_ECCSign(S_DEV_CONFIG* config, u8 keyNumber, const u8* data, u32 length, u8* output, u32* outputLength);
  u32 Tokra_VerifyDoubleSign(S_DEV_SIGN_HASH* request, const std::vector<u8>& modulus);
  u32 Tokra_RsaVerify(u8 keyNumber, u32 flags, const u8* signature, u32 signatureLength, u8* data, u32* dataLength);
  u32 Tokra_EccVerify(u8 keyNumber, u32 flags, const u8* signature, u32 signatureLength, u8* data, u32* dataLength);
  u32 Tokra_EccEncrypt(u8 keyNumber, const u8* data, u32 length, u8* output, u32* outputLength);
  u32 Tokra_EccDecrypt(u8 keyNumber, const u8* data, u32 length, u8* output, u32* outputLength);
  u32 Tokra_EccSign() { return 0xE0110003; }
  u32 Tokra_DevAlgCalc(u32 mode, u32 flags, const u8* key, const u8* input, u32 length, u8* output,
                       u32* outputLength);
  // Builds the button sign command of the request into command; its length.
  u32 X_GetSignData(const S_DEV_SIGN_HASH& request, std::vector<u8>& command);
  // The older double-sign command (E0 22 41 E6: key number, hash code, 00, B, D) into command; its length, 0
  // (and no command) when a block is missing for its length or the data would not fit an extended Lc.
  u32 X_GetDoubleSignData(const S_DEV_SIGN_HASH& request, std::vector<u8>& command);
  // Reads the token's last signature (E0 2A 9E 9A 00) up to five times until it opens under the modulus
  // (exponent 01 00 01, PKCS#1 type 1) to the DigestInfo of the hash flags and the data (the data alone with
  // flag 0x20000000); then copies it to the output: 0, 0xE0110055 without room, 0xE0110001 for bad arguments,
  // 0xE011FFFF after five mismatches (file A3 12 is selected again). A failing read raises CKRNException.
  u32 X_VerifyStdSign(u32 flags, const u8* modulus, u32 modulusLength, const u8* data, u32 length, u8* output,
                      u32* outputLength);
  // The signature-reading loop of the two checks above; readP1 picks the read (9E or EE).
  u32 ReadMatchingSignature(u8 readP1, const std::vector<u8>& modulus, const std::vector<u8>& expected, u8* output,
                            u32* outputLength, const char* function);

  // PIN entry on the token's own keys (TokraPinEntry.cpp): 0x9000 when the entry completed and the token
  // accepted it, else the failing status word or confirmation code.
  u32 VerifyUserPin_Hip(S_DEV_CONFIG* config);
  u32 ChangeUserPin_Hip(S_DEV_CONFIG* config);
  u32 InitDevPin_Hip(S_DEV_CONFIG* config);

  // Sends the command and raises the last error unless the status word is 90 00.
  void ExecuteExpectOk(const u8* command, u32 length, ExchangeTrace trace = ExchangeTrace::Full);
  // Raises TOKRA_ERR_INVALID_DATA when the answer is shorter than length bytes.
  void RequireAnswer(u32 length) const;

 private:
  void SetUpBuffer();
  u32 m_slot = 0;
  u32 m_lastError = 0;
  u32 m_answerLength = TOKRA_ANSWER_ROOM;
  u32 m_timeoutMs;
  bool m_ownsSocket = false;
  char m_path[TOKRA_SOCKET_PATH_ROOM] = {};
  LGN::CByteBuffer m_buffer;
  u8* m_answer = nullptr;
  LGN::CCriticalSection m_lock;  // kept with the object; the daemon orders the connections
};

}  // namespace Tokra
