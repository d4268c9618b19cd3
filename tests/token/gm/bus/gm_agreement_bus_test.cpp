// SM2 key agreement of a GM token through the family's function list: the token as initiator (two steps) and
// as responder (one step) with an OpenSSL peer. The agreed session key must decrypt what the peer enciphered
// under its own result of the exchange.
#include "common/crypto/qe_symm.h"
#include "tests/token/gm/bus/gm_keys_bus_fixture.h"
#include "token/gm/gm_keys.h"
#include "token/usb/usb_result.h"

using namespace talv::gm_testing;

namespace {

// Checks the exchange without ever reading the token's session key: the peer enciphers known bytes
// under the key OpenSSL derived, and the token must decipher them with the key id it returned.
// SetUp leaves a container holding one exchange key pair and keeps its public half, which the peer
// needs for its own calculation. As initiator the token keeps state between Start and Finish,
// joined by the agreement id; as responder it has all the inputs at once and needs one call. Both
// paths end in DecryptOnToken.
constexpr u32 kEcb = 0;

// Some parameters of the function list are typed as pointers but carry plain numbers, here the
// cipher mode and the identity lengths. The number itself becomes the pointer's value, so the
// result must not be dereferenced.
void *V(u32 value) { return reinterpret_cast<void *>(static_cast<uintptr_t>(value)); }
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

class GmAgreementTest : public GmKeysBusTest {
 protected:
  void SetUp() override {
    GmKeysBusTest::SetUp();
    cnt_ = NewContainer("Agreement");
    // The first 1 asks for the exchange pair, the one the agreement calls name; a container with
    // only pair 2 is refused in the last test.
    ASSERT_EQ(list_.CntGenKey(kSlot, 0, cnt_, 1, 2, 256, 0), 0u);
    own_ = PublicKey(cnt_, 1);
  }

  // The token's first step as initiator.
  u32 Start(const Bytes &ownId, BlkAsymKeyTag *temp, u32 *agreementId) {
    return list_.CntSm2KeyAgreeGenData(kSlot, 0, cnt_, 1, SYMM_ALG_SM4, V(kEcb), const_cast<u8 *>(ownId.data()),
                                       V(static_cast<u32>(ownId.size())), temp, nullptr, agreementId);
  }
  // The id must come from Start in the same container, because the token needs the private half of
  // the temporary key it made there to complete the calculation.
  u32 Finish(u32 agreementId, const Bytes &peerId, const crypto::Sm2KeyPair &peer,
             const crypto::Sm2KeyPair &peerTemp, u32 *keyId) {
    BlkAsymKeyTag peerKey = Sm2Record(peer, false), peerTempKey = Sm2Record(peerTemp, false);
    return list_.CntSm2KeyAgreeGenKey(kSlot, 0, cnt_, agreementId, const_cast<u8 *>(peerId.data()),
                                      V(static_cast<u32>(peerId.size())), &peerKey, &peerTempKey, keyId);
  }

  // What the token's session key makes of the peer's ECB cryptogram.
  Bytes DecryptOnToken(u32 keyId, const Bytes &cipher) {
    BlkGMSKeyOpParamTag p{};
    // Nothing is padded or stripped, so the cryptogram must be a multiple of the 16-byte SM4
    // block.
    p.algorithm = SYMM_ALG_SM4, p.encrypt = 0, p.mode = kEcb, p.padding = 0;
    EXPECT_EQ(list_.SKeyOperationInit(kSlot, 0, cnt_, keyId, &p), 0u);
    u8 out[256];
    u32 len = sizeof out;
    EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, cnt_, keyId, cipher.data(), static_cast<u32>(cipher.size()), out,
                                        &len),
              0u);
    // Update's output is copied before Final writes to the same buffer. The length is room on the
    // way in and bytes written on the way out, so it is set back to the full size in between.
    Bytes plain(out, out + len);
    len = sizeof out;
    EXPECT_EQ(list_.SKeyOperationFinal(kSlot, 0, cnt_, keyId, out, &len), 0u);
    // The two outputs are joined, so the result does not depend on how many blocks the card holds
    // back until Final.
    plain.insert(plain.end(), out, out + len);
    return plain;
  }

  u32 cnt_ = 0;
  BlkAsymKeyTag own_{};
  // 48 bytes are three whole SM4 blocks.
  const Bytes plain_ = Bytes(48, 0x3C);
};

TEST_F(GmAgreementTest, TheTokenAsInitiatorAgreesTheKeyOfAnOpenSslResponder) {
  const Bytes ownId = Text("token-initiator"), peerId = Text("peer-responder");
  BlkAsymKeyTag temp{};
  u32 agreementId = 0;
  ASSERT_EQ(Start(ownId, &temp, &agreementId), 0u);
  ASSERT_EQ(temp.length, 32u);
  const crypto::Sm2KeyPair peer = crypto::sm2Generate(), peerTemp = crypto::sm2Generate();
  // Each Z value binds an identity to its public key. Both sides must feed them in the same order,
  // initiator first, or the derived keys differ; here the token's own value takes the first place.
  const Bytes zInitiator = crypto::sm2Za(ownId, X(own_), Y(own_));
  const Bytes zResponder = crypto::sm2Za(peerId, peer.x, peer.y);
  // The peer passes its own two key pairs and the token's two public keys, and asks for 16 bytes,
  // the size of an SM4 key.
  auto peerKey = crypto::sm2KeyExchange(peer, peerTemp, X(own_), Y(own_), X(temp), Y(temp), zInitiator, zResponder, 16);
  ASSERT_TRUE(peerKey);
  u32 keyId = 0;
  ASSERT_EQ(Finish(agreementId, peerId, peer, peerTemp, &keyId), 0u);
  EXPECT_EQ(DecryptOnToken(keyId, *crypto::encrypt(crypto::Cipher::Sm4, false, *peerKey, {}, plain_)), plain_);
  // An agreement ends once.
  EXPECT_EQ(Finish(agreementId, peerId, peer, peerTemp, &keyId), DRV_CARD_SW | 0x6A88);
}

TEST_F(GmAgreementTest, TheTokenAsResponderAgreesTheKeyOfAnOpenSslInitiator) {
  const Bytes sponsorId = Text("peer-initiator"), ownId = Text("token-responder");
  const crypto::Sm2KeyPair sponsor = crypto::sm2Generate(), sponsorTemp = crypto::sm2Generate();
  BlkAsymKeyTag sponsorKey = Sm2Record(sponsor, false), sponsorTempKey = Sm2Record(sponsorTemp, false), temp{};
  u32 keyId = 0;
  // The peer's long-term and temporary public keys go in together. The token's temporary public
  // key comes back in temp, and the peer cannot derive its key before it has that.
  ASSERT_EQ(list_.CntSm2KeyAgreeGenDataAndKey(kSlot, 0, cnt_, 1, SYMM_ALG_SM4, V(kEcb),
                                              const_cast<u8 *>(sponsorId.data()), V(static_cast<u32>(sponsorId.size())),
                                              const_cast<u8 *>(ownId.data()), V(static_cast<u32>(ownId.size())),
                                              &sponsorKey, &sponsorTempKey, &temp, nullptr, &keyId),
            0u);
  // The roles are swapped against the first test, so the peer's identity now gives the initiator's
  // Z and the token's gives the responder's.
  const Bytes zInitiator = crypto::sm2Za(sponsorId, sponsor.x, sponsor.y);
  const Bytes zResponder = crypto::sm2Za(ownId, X(own_), Y(own_));
  auto peerKey =
      crypto::sm2KeyExchange(sponsor, sponsorTemp, X(own_), Y(own_), X(temp), Y(temp), zInitiator, zResponder, 16);
  ASSERT_TRUE(peerKey);
  EXPECT_EQ(DecryptOnToken(keyId, *crypto::encrypt(crypto::Cipher::Sm4, false, *peerKey, {}, plain_)), plain_);
}

TEST_F(GmAgreementTest, AgreementsBelongToTheirContainerAndNeedAnSm2ExchangeKey) {
  const Bytes id = Text("token");
  BlkAsymKeyTag temp{};
  u32 agreementId = 0;
  ASSERT_EQ(Start(id, &temp, &agreementId), 0u);
  const crypto::Sm2KeyPair peer = crypto::sm2Generate(), peerTemp = crypto::sm2Generate();
  u32 keyId = 0;
  EXPECT_EQ(Finish(agreementId + 1, id, peer, peerTemp, &keyId), DRV_CARD_SW | 0x6A88) << "no such agreement";
  const u32 other = NewContainer("Signing only");
  // Pair 2 is the signing pair, so this container has no exchange pair for the next call to use.
  ASSERT_EQ(list_.CntGenKey(kSlot, 0, other, 2, 2, 256, 0), 0u);
  EXPECT_EQ(list_.CntSm2KeyAgreeGenData(kSlot, 0, other, 1, SYMM_ALG_SM4, V(kEcb), const_cast<u8 *>(id.data()),
                                        V(static_cast<u32>(id.size())), &temp, nullptr, &agreementId),
            DRV_CARD_SW | 0x6A88);
  EXPECT_EQ(list_.CntSm2KeyAgreeGenData(kSlot, 0, cnt_, 1, 3, V(kEcb), const_cast<u8 *>(id.data()),
                                        V(static_cast<u32>(id.size())), &temp, nullptr, &agreementId),
            0xE0602000u)
      << "an algorithm the card does not know is refused before sending";
}

}  // namespace
