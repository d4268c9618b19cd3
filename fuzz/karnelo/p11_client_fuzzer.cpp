// The PKCS#11 client's members against a module whose every answer comes from the input (sim/karnelo's
// hostile_p11.h): results, lengths, counts, handles and attribute bytes. The input is a stream: each answer is
// a result byte and a length kind (with its bytes); after the module's loading and session, each operation
// takes a member byte and a room byte. Whatever the module answers, a member writes only within the buffers
// it was given, never hands out more than the room, and throws nothing.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "karnelo/P11Inter.h"
#include "sim/karnelo/hostile_p11.h"
#include "tests/karnelo/test_certificates.h"

namespace {

using namespace Tokra;
using talv::sim::p11::Answer;

constexpr CK_RV kResults[] = {CKR_OK,
                              CKR_BUFFER_TOO_SMALL,
                              CKR_GENERAL_ERROR,
                              CKR_ATTRIBUTE_TYPE_INVALID,
                              CKR_OPERATION_ACTIVE,
                              CKR_DATA_LEN_RANGE,
                              CKR_USER_ALREADY_LOGGED_IN,
                              CKR_ATTRIBUTE_SENSITIVE};

class InputAnswers : public talv::sim::p11::AnswerSource {
 public:
  InputAnswers(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool Done() const { return m_at >= m_size; }
  uint8_t Byte() override { return m_at < m_size ? m_data[m_at++] : 0; }
  // Once the input runs out every call fails, so every loop of the client ends.
  Answer Next(std::string_view) override {
    if (Done()) return {CKR_GENERAL_ERROR, 0};
    const CK_RV rv = kResults[Byte() % std::size(kResults)];
    return {rv, Length()};
  }

 private:
  CK_ULONG Length() {
    switch (Byte() % 8) {
      case 0: return 0;
      case 1: return Byte();
      case 2: return (CK_ULONG{Byte()} << 8) | Byte();
      case 3: return CK_UNAVAILABLE_INFORMATION;
      case 4: return CK_ULONG{1} << 32;
      case 5: return CK_ULONG{1} << 62;
      case 6: return 0xFF00 + Byte();
      default: {
        CK_ULONG n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | Byte();
        return n;
      }
    }
  }
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

// A PKCS#12 file of an RSA key and its certificate under "secret", made once (one iteration of the key
// derivation and the MAC, so its parsing costs little per run).
const std::vector<u8>& Pkcs12File() {
  static const std::vector<u8> file = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    karnelo_test::CertSpec spec;
    spec.subject = {{NID_commonName, V_ASN1_UTF8STRING, "p12"}};
    std::vector<u8> der = karnelo_test::MakePkcs12(key, karnelo_test::MakeCertificateWithKey(spec, key), "secret", 1);
    EVP_PKEY_free(key);
    if (der.empty()) std::abort();
    return der;
  }();
  return file;
}

// A successful member never hands out more than the caller's room.
void Check(u32 rv, const std::vector<u8>* out, u32 length) {
  if (rv == CKR_OK && out != nullptr && length > out->size()) std::abort();
}

void Run(CP11Inter& client, u8 member, u8 roomByte, const std::vector<u8>& in) {
  // Rooms 0 and 255 ask for the size (no buffer); the buffers are exactly their room, so overruns are caught.
  const bool query = roomByte == 0 || roomByte == 0xFF;
  std::vector<u8> buffer(query ? 0 : roomByte), second(64);
  std::vector<u8>* out = query ? nullptr : &buffer;
  u8* to = query ? nullptr : buffer.data();
  u32 length = roomByte, secondLength = static_cast<u32>(second.size());
  const P11Container container{"c1", static_cast<u8>(1 + (member & 1))};
  const CK_MECHANISM aes = {CKM_AES_ECB, nullptr, 0};
  CK_OBJECT_HANDLE key = 0;
  u32 rv = CKR_OK;
  switch (member % 31) {
    case 0: rv = client.EnumNames(to, &length); break;
    case 1: {
      u32 flag = 0, algorithm = 0, number = 0;
      std::vector<u8> publicKey(P11_PUBLIC_ROOM);
      u32 keyLength = P11_PUBLIC_ROOM;
      rv = client.GetContainerState(reinterpret_cast<const u8*>("c1"), 2, 1, &flag, &algorithm, &number,
                                    publicKey.data(), &keyLength, to, &length);
      Check(rv, &publicKey, keyLength);
      break;
    }
    case 2: {
      std::vector<CK_SLOT_ID> slots(query ? 0 : 1 + roomByte % 16);
      u32 count = static_cast<u32>(slots.size());
      rv = client.GetSlotList(query ? nullptr : slots.data(), &count);
      if (rv == CKR_OK && !query && count > slots.size()) std::abort();
      return;
    }
    case 3: client.IsLogin(); rv = client.Login("1234"); break;
    case 4: rv = client.Logout(); rv = client.SetPIN("1", "2"); break;
    case 5: rv = client.CreateObject(container, in.data(), 4, in.data(), 8); break;
    case 6: rv = client.ReadObject(container, second.data(), &secondLength, to, &length); break;
    case 7: rv = client.EnumObjects(1, to, &length); break;
    case 8: rv = client.GenerateKey(CKM_AES_KEY_GEN, 16, &key); break;
    case 9: rv = client.ExportSessionKey(5, to, &length); break;
    case 10: rv = client.ImportSessionKey(CKK_AES, in.data(), 16, &key); break;
    case 11: rv = client.DevCipherEncrypt(5, aes, in.data(), 48, to, &length); break;
    case 12: rv = client.DevCipherDecrypt(5, aes, in.data(), 48, to, &length, 16); break;
    case 13: rv = client.DevCipherEncrypt(5, aes, in.data(), 48, to, &length, 7); break;
    case 14: rv = client.DevCipherDecrypt(5, aes, in.data(), 48, to, &length); break;
    case 15: rv = client.GenerateKeyPair(container, 1024); break;
    case 16: rv = client.ImportPriKey(container, P11RsaKey{{1}, {3}, {5}, {7}, {11}, {13}, {17}, {19}}); break;
    case 17: rv = client.ImportPubKey(container, in.data(), 16, in.data(), 3); break;
    case 18: rv = client.GetPubKeyInfo(container, to, &length, second.data(), &secondLength); break;
    case 19: rv = client.Encrypt(container, CKM_RSA_PKCS, in.data(), 16, to, &length); break;
    case 20: rv = client.Decrypt(container, CKM_RSA_PKCS, in.data(), 48, to, &length); break;
    case 21: rv = client.Sign(container, CKM_RSA_PKCS, in.data(), 20, to, &length); break;
    case 22: rv = client.Verify(container, CKM_RSA_PKCS, in.data(), 20, in.data(), 48); break;
    case 23: rv = client.ImportCert(container, in.data(), 32); rv = client.DeleteCert(container); break;
    case 24: rv = client.ExportCert(container, to, &length); break;
    case 25: rv = client.GetKeyPairId(container, to, &length); break;
    case 26: rv = client.GetTokraCerts(to, &length); break;
    case 27: rv = client.Digest(CKM_SHA256, in.data(), 48, to, &length); break;
    case 28: {
      CK_SLOT_ID slot = 0;
      CK_TOKEN_INFO info;
      client.WaitforSlotEvent(CKF_DONT_BLOCK, &slot);
      rv = client.GetTokenInfo(slot, &info);
      rv = client.DeleteKeyPair(container);
      rv = client.DeleteObject(container);
      break;
    }
    case 29: rv = client.PackageP7(in.data(), 48, to, &length); break;
    default: {
      // The certificate goes in first; the key's import failing takes the certificate out again.
      const std::vector<u8>& file = Pkcs12File();
      rv = client.ImportP12Cert(container, file.data(), static_cast<u32>(file.size()), "secret");
      break;
    }
  }
  Check(rv, out, length);
  Check(rv, &second, secondLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputAnswers answers(data, size);
  CInsideP11Load::Attach(talv::sim::p11::HostileModule(&answers));
  CP11Inter client;
  client.Init("");
  client.OpenSession(1);
  const std::vector<u8> in(64, 0x42);
  for (int operation = 0; operation < 8 && !answers.Done(); ++operation) {
    const u8 member = answers.Byte();
    const u8 room = answers.Byte();
    Run(client, member, room, in);
  }
  CInsideP11Load::Unload();
  return 0;
}
