// The GM command builders against a scripted card: for each builder the arguments, the exact command it
// sends, a canned answer and what it makes of it, including answers whose stated lengths do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "tests/token/gm/canned_card.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_send.h"

namespace talv::gm_testing {
namespace {

// Runs the GM command builders against CannedCard and compares the bytes sent, the result code and
// the unpacked output. Most builders go through one table: for each row a fresh card is installed,
// device information is cached, the row's answers are queued, and then the call is made and
// checked. The separate tests cover what a single row cannot show, such as requests split into
// pieces, caching across calls, repeated sends and the wiping of the answer buffer. The card's
// constructor and destructor switch the process-wide exchange hook, so a card must be alive while
// a builder runs.
constexpr u32 S = CannedCard::kSlot;

// One row of the table. The call is stored as a function because it may run only after the row's
// card is installed and its answers are queued.
struct BuilderCase {
  const char *name;
  std::function<u32()> call;
  // Taken in order, one for each command sent. A builder that sends more commands than there are
  // answers gets status 6F00 for the extra ones.
  std::vector<Canned> answers;
  std::string apdu;  // the last command sent, hex; "-" for none at all
  u32 mode;          // 0 plain, 4 secure messaging
  u32 rc;
  // Runs after the call whatever its result, so a refused call can still have its outputs checked,
  // for example the size reported for a short buffer.
  std::function<void()> check = [] {};
};

// Returned by value: Repeat(...).data() inside a call is valid until that full expression ends,
// which covers the builder call but nothing later.
Bytes Repeat(u8 b, size_t n) { return Bytes(n, b); }

TEST(GmCosBuilders, EachBuilderSendsItsCommandAndUnpacksItsAnswer) {
  // These locals are captured by reference and shared by the rows, so they must outlive the table
  // and they keep what earlier rows wrote. Rows that pass a length in and out therefore set it
  // just before their call.
  u8 out[512] = {};
  u32 outLen = 0, a = 0, b = 0, c = 0;
  u16 id = 0;
  // Argument order differs from the card's byte order in both PIN queries: 06 04 01 is expected as
  // a=4, b=6, c=1, and 0A 0B 0C 0D as b1=0B, b2=0A, b3=0C, b4=0D.
  u8 b1 = 0, b2 = 0, b3 = 0, b4 = 0;
  BlkAsymKeyTag key{};
  BlkGMAppOpenTag open{};
  // Coordinates sit at the end of their fields: for a 256-bit key the first byte of x is expected
  // at x[32], while x[0] stays zero. The three cipher lengths tried are 16, which fits, 40, which
  // the answer holds but the blob does not, and 1024, which the answer does not hold.
  BlkGMEccCipherBlobTag blob{};
  // A group with aliases is a length byte, a type and 17 bytes for each finger: 0x23 is 35 = 1 + 2
  // * 17, so two entries. A length of 20 leaves 19 bytes, not a multiple of 17, and is refused.
  BlkGMFpGroupTag groups[2] = {};
  u32 groupCount = 0;
  // A 256-bit public key with distinct bytes in x and y, used by the session key rows.
  BlkAsymKeyTag sm2{};
  sm2.type = ASYM_ALG_SM2, sm2.length = 32;
  std::memset(sm2.body.sm2.x, 0x11, 32);
  std::memset(sm2.body.sm2.y, 0x22, 32);
  // 242 and 243 lie on either side of the switch from a one-byte to a three-byte command length
  // for the RSA private key operation.
  const Bytes data242 = Repeat(0xAB, 242), data243 = Repeat(0xAB, 243), data1279 = Repeat(1, 1279);
  const Bytes wrapped = Repeat(2, 16);

  // Commands start with four header bytes. Many then carry a three-byte length, 00 and two
  // big-endian bytes, as in 00 00 03 before LBL; the 80 33 rows shown here use a single byte, as
  // in 06 before E3 04 and four data bytes. FileRead at 0x12345 splits its offset into 01 in the
  // fourth header byte and 2345 in the data.
  std::vector<BuilderCase> cases = {
      {"SetLabel", [&] { return GMCosSetLabel(S, reinterpret_cast<const u8 *>("LBL"), 3); }, {{}},
       "80 02 00 00 00 00 03 4C 42 4C", 0, 0},
      {"SetLabel of 33 bytes is refused before sending", [&] { return GMCosSetLabel(S, Repeat('x', 33).data(), 33); },
       {}, "-", 0, GMCOS_ERR_ARGUMENT},
      {"PinInfo", [&] { return GMCosGetPinInfo(S, 0x0102, 1, &a, &b, &c); }, {{Hex("06 04 01")}},
       "80 14 00 01 00 00 02 01 02", 0, 0, [&] { EXPECT_EQ((std::vector<u32>{a, b, c}), (std::vector<u32>{4, 6, 1})); }},
      {"PinInfo of PIN type 3 is refused", [&] { return GMCosGetPinInfo(S, 1, 3, &a, &b, &c); }, {}, "-", 0,
       GMCOS_ERR_ARGUMENT},
      {"PinInfo answer too short", [&] { return GMCosGetPinInfo(S, 1, 2, &a, &b, &c); }, {{Hex("06 04")}},
       "80 14 00 00 00 00 02 00 01", 0, GMCOS_ERR_ANSWER},
      {"AppEnum without applications", [&] { outLen = sizeof out; return GMCosAppEnum(S, out, &outLen); },
       {{{}, 0x6A88}}, "80 22 00 00 00 00 00", 0, 0, [&] { EXPECT_EQ(outLen, 1u); EXPECT_EQ(out[0], 0); }},
      {"AppOpen", [&] { return GMCosAppOpen(S, "APP", 3, &open); }, {{Hex("00000001 0000 0003 0102 00 07")}},
       "80 26 00 00 00 00 03 41 50 50", 0, 0,
       [&] {
         u16 appId;
         u32 flag, byte11;
         // Offsets 10 and 14 are not multiples of four, so the fields are copied out instead of
         // being read through a u32 pointer. The card's single byte 07 at answer offset 11 is
         // widened to a u32 at record offset 14.
         std::memcpy(&appId, open.bytes + 8, 2), std::memcpy(&flag, open.bytes + 10, 4), std::memcpy(&byte11, open.bytes + 14, 4);
         EXPECT_EQ(appId, 0x0102);
         EXPECT_EQ(flag, 1u);
         EXPECT_EQ(byte11, 7u);
       }},
      {"AppOpen answer without an application id", [&] { return GMCosAppOpen(S, "APP", 3, &open); },
       {{Hex("00000001 0000 00")}}, "80 26 00 00 00 00 03 41 50 50", 0, GMCOS_ERR_ANSWER},
      {"FileRead beyond 64 KiB puts offset bits 16-23 in P2",
       [&] { outLen = sizeof out; return GMCosFileRead(S, 0x0001, "F", 1, 0x12345, 4, out, &outLen); },
       {{Hex("01020304")}}, "80 38 00 01 00 00 09 0001 2345 0004 0001 46", 0, 0, [&] { EXPECT_EQ(outLen, 4u); }},
      {"FileGetInfo needs exactly 12 bytes", [&] { return GMCosFileGetInfo(S, 1, "F", 1, out); },
       {{Hex("00000010 000000FF")}}, "80 36 00 01 00 00 01 46", 0, GMCOS_ERR_ANSWER},
      {"CntGetInfo answer without both certificate flags", [&] { return GMCosCntGetInfo(S, 1, "C", 1, out); },
       {{Hex("02 00000100 00000100 01")}}, "80 4A 00 00 00 00 03 0001 43", 0, GMCOS_ERR_ANSWER},
      {"CntCreate of an existing name opens it", [&] { return GMCosCntCreate(S, 1, "C", 1, &id); },
       {{{}, 0x6E02}, {Hex("0005")}}, "80 42 00 00 00 00 03 0001 43", 0, 0, [&] { EXPECT_EQ(id, 5); }},
      {"CntEnum of an empty application", [&] { outLen = sizeof out; return GMCosCntEnum(S, 1, out, &outLen); },
       {{{}, 0x6A94}}, "80 46 00 00 00 00 02 0001", 0, 0, [&] { EXPECT_EQ(outLen, 1u); }},
      {"CntReadCert length beyond the answer", [&] { outLen = sizeof out; return GMCosCntReadCert(S, 1, 2, 2, out, &outLen); },
       {{Hex("00000100 3082")}}, "80 4E 01 00 00 00 04 0001 0002", 0, GMCOS_ERR_ANSWER},
      {"ECCSign with flag 1 sends no identity",
       [&] { outLen = 64; return GMCosECCSign(S, 1, 2, 1, nullptr, 0, Repeat(0x99, 32).data(), 32, out, &outLen); },
       {{Concat({Hex("00000100"), Repeat(0x0A, 32), Repeat(0x0B, 32)})}},
       "80 74 02 00 00 00 24 0001 0002" + std::string(64, '9'), 4, 0, [&] { EXPECT_EQ(outLen, 64u); }},
      {"ECCSign with flag 0 and no identity is refused",
       [&] { outLen = 64; return GMCosECCSign(S, 1, 2, 0, nullptr, 0, Repeat(9, 32).data(), 32, out, &outLen); }, {}, "-", 0,
       GMCOS_ERR_ARGUMENT},
      {"ECCSign with a bit count beyond the signature fields",
       [&] { outLen = sizeof out; return GMCosECCSign(S, 1, 2, 1, nullptr, 0, Repeat(9, 32).data(), 32, out, &outLen); },
       {{Concat({Hex("00000410"), Repeat(0x0A, 260)})}}, "", 4, GMCOS_ERR_ANSWER},
      {"ECCSign answer shorter than its bit count says",
       [&] { outLen = sizeof out; return GMCosECCSign(S, 1, 2, 1, nullptr, 0, Repeat(9, 32).data(), 32, out, &outLen); },
       {{Concat({Hex("00000100"), Repeat(0x0A, 40)})}}, "", 4, GMCOS_ERR_ANSWER},
      {"ReadPubKey RSA modulus beyond the key record", [&] { return GMCosReadPubKey(S, 1, 2, 2, &key); },
       {{Concat({Hex("00001200"), Repeat(1, 580)})}}, "80 88 00 00 00 00 04 0001 0002", 4, GMCOS_ERR_ANSWER},
      {"ReadPubKey RSA modulus beyond the answer", [&] { return GMCosReadPubKey(S, 1, 2, 1, &key); },
       {{Concat({Hex("00000400"), Repeat(1, 100)})}}, "80 88 01 00 00 00 04 0001 0002", 4, GMCOS_ERR_ANSWER},
      {"ReadPubKey SM2", [&] { return GMCosReadPubKey(S, 1, 2, 2, &key); },
       {{Concat({Hex("00000100"), Repeat(3, 32), Repeat(4, 32)})}}, "80 88 00 00 00 00 04 0001 0002", 4, 0,
       [&] { EXPECT_EQ(key.type, u32{ASYM_ALG_SM2}); EXPECT_EQ(key.body.sm2.y[31], 4); }},
      {"ECCCreateSessionKey cipher longer than the blob",
       [&] { return GMCosECCCreateSessionKey(S, 1, 2, 1024, 0, &sm2, &id, &blob); },
       {{Concat({Hex("00000100"), Repeat(5, 96), Hex("00000028"), Repeat(6, 40), Hex("0009")})}}, "", 4, GMCOS_ERR_BUFFER},
      {"ECCCreateSessionKey cipher length beyond the answer",
       [&] { return GMCosECCCreateSessionKey(S, 1, 2, 1024, 0, &sm2, &id, &blob); },
       {{Concat({Hex("00000100"), Repeat(5, 96), Hex("00000400"), Repeat(6, 16), Hex("0009")})}}, "", 4, GMCOS_ERR_ANSWER},
      {"ECCCreateSessionKey", [&] { return GMCosECCCreateSessionKey(S, 1, 2, 1024, 0, &sm2, &id, &blob); },
       {{Concat({Hex("00000100"), Repeat(5, 96), Hex("00000010"), Repeat(6, 16), Hex("0009")})}}, "", 4, 0,
       [&] { EXPECT_EQ(id, 9); EXPECT_EQ(blob.cipherLen, 16u); EXPECT_EQ(blob.x[32], 5); EXPECT_EQ(blob.x[0], 0); }},
      {"ECCCreateSessionKey without a card algorithm sends nothing",
       [&] { return GMCosECCCreateSessionKey(S, 1, 2, 3, 0, &sm2, &id, &blob); }, {}, "-", 0, GMCOS_ERR_ARGUMENT},
      {"RSACreateSessionKey into a short buffer",
       [&] {
         BlkAsymKeyTag rsa{};
         // 128 bytes is a 1024-bit modulus, the same length as the wrapped key in the canned
         // answer.
         rsa.type = ASYM_ALG_RSA, rsa.length = 128, rsa.body.rsa.eLen = 4;
         // Sets the big-endian exponent 00 01 00 01, which is 65537; the other bytes are zero from
         // the initialiser.
         rsa.body.rsa.e[1] = 1, rsa.body.rsa.e[3] = 1;
         // Too small for the 128-byte result on purpose. The row expects the needed size in outLen
         // and the key id 4 as well, although the call fails.
         outLen = 8;
         return GMCosRSACreateSessionKey(S, 1, 2, 1024, 0, &rsa, &id, out, &outLen);
       },
       {{Concat({Hex("0004"), Repeat(7, 128)})}}, "", 4, GMCOS_ERR_BUFFER, [&] { EXPECT_EQ(outLen, 128u); EXPECT_EQ(id, 4); }},
      {"EncryptInit with an IV beyond its field",
       [&] {
         // The 33 is the IV length, which must be refused before a command goes out.
         BlkGMCipherParamTag p{1024, 1, 33, {}, 0, 0};
         return GMCosEncryptInit(S, 1, 2, 3, &p);
       },
       {}, "-", 0, GMCOS_ERR_ARGUMENT},
      {"Encrypt into a short buffer", [&] { outLen = 4; return GMCosEncrypt(S, 1, 2, 3, Repeat(1, 16).data(), 16, out, &outLen); },
       {{Repeat(8, 16)}}, "", 0, GMCOS_ERR_BUFFER, [&] { EXPECT_EQ(outLen, 16u); }},
      {"SetSymmKey_Old without a card algorithm is refused",
       [&] { return GMCosSetSymmKey_Old(S, 1, 2, 3, 0, Repeat(1, 16).data(), 16, &id); }, {}, "-", 0, GMCOS_ERR_ARGUMENT},
      {"GetDefaultPinInfo", [&] { return GMCos_Ex_GetDefaultPinInfo(S, 1, &b1, &b2, &b3, &b4); }, {{Hex("0A 0B 0C 0D")}},
       "80 33 00 00 06 E3 04 00 00 00 01", 0, 0,
       [&] { EXPECT_EQ((std::vector<u8>{b1, b2, b3, b4}), (std::vector<u8>{0x0B, 0x0A, 0x0C, 0x0D})); }},
      {"AttrFileDelete of a missing file", [&] { return GMCos_Ex_AttrFileDelete(S, 1, 0x10, 1, 2); }, {{{}, 0x6A93}},
       "80 33 00 00 08 E9 06 0001 0010 01 02", 0, 0},
      {"AttrFileRead answer below its head", [&] { outLen = sizeof out; return GMCos_Ex_AttrFileRead(S, 1, 0x10, 1, 0, out, &outLen); },
       {{Hex("0001")}}, "80 33 00 00 0B E7 09 0001 0010 01 00000000", 0, GM_ERR_ATTR_SHORT},
      {"RsaPriKeyOperation with 242 bytes uses a one-byte length",
       [&] { outLen = sizeof out; return GMCos_Ex_RsaPriKeyOperation(S, 1, 2, 2, data242.data(), 242, out, &outLen); },
       {{Hex("00000002 AABB")}}, "", 4, 0, [&] { EXPECT_EQ(outLen, 2u); }},
      {"RsaPriKeyOperation result length beyond the answer",
       [&] { outLen = sizeof out; return GMCos_Ex_RsaPriKeyOperation(S, 1, 2, 2, data243.data(), 243, out, &outLen); },
       {{Hex("00000080 AABB")}}, "", 4, GMCOS_ERR_ANSWER},
      {"ECCPriKeyOperation inputs beyond the one-byte length",
       [&] { outLen = 64; return GMCos_Ex_ECCPriKeyOperation(S, 1, 2, 2, 0, data242.data(), 200, data242.data(), 40, out, &outLen); },
       {}, "-", 0, GMCOS_ERR_ARGUMENT},
      {"Sm2Dec of a cipher without C2", [&] { outLen = sizeof out; return GMCos_Ex_Sm2Dec(S, 1, 2, 2, 32, data242.data(), 96, out, &outLen); },
       {}, "-", 0, GMCOS_ERR_ARGUMENT},
      {"ImportRSAKeyPair of 4096 bits with too little data",
       [&] { return GMCos_Ex_ImportRSAKeyPair(S, 1, 2, 2, 2, 1024, 0, wrapped.data(), 16, 4096, data1279.data(), 1279); }, {},
       "-", 0, GM_ERR_PARAM},
      {"GetMediaIdWithLen with a length beyond the answer",
       [&] { outLen = 33; return GMCos_Ex_GetMediaIdWithLen(S, 33, out, &outLen); }, {{Concat({Hex("D1 C8"), Repeat('M', 20)})}},
       "", 0, GMCOS_ERR_ANSWER},
      {"GetMediaIdWithLen into a short buffer",
       [&] { outLen = 8; return GMCos_Ex_GetMediaIdWithLen(S, 33, out, &outLen); }, {{Concat({Hex("D1 14"), Repeat('M', 20)})}},
       "", 0, GMCOS_ERR_BUFFER, [&] { EXPECT_EQ(outLen, 20u); }},
      {"VerifyFpPINToken refused by the card", [&] { return GMCosVerifyFpPINToken(S, 1, 6, 0x80000003, Repeat(1, 24).data(), 24); },
       {{{}, 0x6300}}, "", 4, DRV_CARD_SW | 0x63C0},
      {"VerifyFpPINToken of an unknown token", [&] { return GMCosVerifyFpPINToken(S, 1, 6, 0x80000003, Repeat(1, 24).data(), 24); },
       {{{}, 0x6A8C}}, "", 4, GM_ERR_PIN_TOKEN},
      {"EnumFpIndex with a group length of 20",
       [&] { groupCount = 2; return GMCosEnumFpIndex(S, 1, 255, 1, groups, &groupCount); },
       {{Concat({Hex("14 01"), Repeat(1, 19)})}}, "80 57 00 80 02 0001", 4, GMCOS_ERR_ANSWER},
      {"EnumFpIndex without fingerprints writes its count",
       [&] { groupCount = 2; return GMCosEnumFpIndex(S, 1, 255, 1, groups, &groupCount); }, {{{}, 0x6A83}}, "", 4, 0,
       [&] { EXPECT_EQ(groupCount, 2u); EXPECT_EQ(groups[1].type, 1); }},
      {"EnumFpIndex with aliases",
       [&] { groupCount = 2; return GMCosEnumFpIndex(S, 1, 255, 1, groups, &groupCount); },
       {{Concat({Hex("23 01 01"), Repeat('a', 16), Hex("02"), Repeat('b', 16)})}}, "", 4, 0,
       [&] { EXPECT_EQ(groupCount, 1u); EXPECT_EQ(groups[0].count, 2); EXPECT_EQ(groups[0].entries[1].alias[0], 'b'); }},
      {"UnblockPinGetRemoteAuthParam key beyond the answer",
       [&] { outLen = sizeof out; return GMCos_Ex_UnblockPinGetRemoteAuthParam(S, 1, Repeat(1, 4).data(), 4, out, &outLen, out + 256); },
       {{Concat({Hex("C0 0002 AAAA C1 0084 00000100"), Repeat(9, 20)})}}, "", 4, GMCOS_ERR_ANSWER},
  };

  for (const BuilderCase &k : cases) {
    SCOPED_TRACE(k.name);
    // A card for each row: its constructor clears the cached device information of the slot, and
    // leftover answers or logged commands cannot reach the next row.
    CannedCard card;
    // Must come before the row's answers are queued. It appends its own answer and reads it back
    // at once, so with the row's answers already in the queue it would consume the first of them.
    // It also empties the log, so the checks below see just the builder's commands.
    card.CacheDevInfo(2048);
    for (const Canned &a : k.answers) card.answers.push_back(a);
    // A mismatch is recorded without stopping, so the remaining checks and rows still run.
    EXPECT_EQ(k.call(), k.rc);
    if (k.apdu == "-") {
      // Proves that the refusal came from the argument check and not from the card.
      EXPECT_TRUE(card.sent.empty());
    } else if (!card.sent.empty()) {
      // Compares the last command, which matters for builders that send several: creating an
      // existing container is answered with 6E02, and the row then expects the 80 42 command that
      // opens it.
      EXPECT_EQ(card.sent.back().mode, k.mode);
      // Rows without command text check the mode, the result and the outputs, and leave the bytes
      // unchecked.
      if (!k.apdu.empty()) {
        EXPECT_EQ(card.sent.back().apdu, Hex(k.apdu));
      }
    } else {
      // Reported as a failure here because back() on an empty log would be undefined.
      ADD_FAILURE() << "nothing sent";
    }
    k.check();
  }
}

// The answer room carries private data objects and secret keys read from the card: it is wiped when it goes.
TEST(GmCosBuilders, TheAnswerRoomIsWipedWhenItGoes) {
  // The object is built in storage the test owns, so its bytes can still be looked at after the
  // destructor has run. The alignment must be that of CardAnswer for the placement new below.
  alignas(qe::gm::CardAnswer) u8 room[sizeof(qe::gm::CardAnswer)];
  auto *answer = new (room) qe::gm::CardAnswer;
  std::memset(answer->data, 0x5A, sizeof answer->data);
  // Marks the whole buffer as used, so a wipe that goes by len has to cover as much as one that
  // goes by the buffer size.
  answer->len = sizeof answer->data;
  // Called by hand because the storage is a local array and must not be passed to delete.
  // Compilers may drop writes to an object that is about to end, so an ordinary clearing loop in a
  // destructor can vanish; the count below would show that.
  answer->~CardAnswer();
  EXPECT_EQ(std::count(room, room + qe::gm::kAnswerRoom, 0x5A), 0);
}

TEST(GmCosBuilders, PrivateKeyOperationLengthFormsFollowTheDataSize) {
  CannedCard card;
  card.CacheDevInfo(2048);
  u8 out[16];
  // The builder puts 13 bytes in front of the data: 242 + 13 = 255 still fits one length byte,
  // while 243 + 13 = 256 does not.
  for (u32 n : {242u, 243u}) {
    // Four zero bytes state a result length of 0, which is a complete and valid answer.
    card.Answer(Hex("00000000"));
    // Set again in each round because the builder overwrites it with the result length.
    u32 outLen = sizeof out;
    const Bytes data(n, 0xAB);
    ASSERT_EQ(GMCos_Ex_RsaPriKeyOperation(CannedCard::kSlot, 1, 2, 2, data.data(), n, out, &outLen), 0u);
    const Bytes &apdu = card.sent.back().apdu;
    if (n == 242) {
      // FF is the whole length field, 255.
      EXPECT_EQ(Bytes(apdu.begin(), apdu.begin() + 5), Hex("80 33 00 00 FF"));
    } else {
      // The leading 00 announces the long form, and 01 00 is 256.
      EXPECT_EQ(Bytes(apdu.begin(), apdu.begin() + 7), Hex("80 33 00 00 00 01 00"));
    }
  }
}

TEST(GmCosBuilders, RandomIsAskedInPiecesTheCardCanGive) {
  // Each piece is at most maxCommand bytes and the last one takes the rest: 3000 with a limit of
  // 2048 gives 2048 and 952, and 100 with a limit of 40 gives 40, 40 and 20.
  struct Case {
    u16 maxCommand;
    u32 wanted;
    std::vector<u32> pieces;
  } cases[] = {{2048, 3000, {2048, 952}}, {4096, 3000, {3000}}, {40, 100, {40, 40, 20}}, {2048, 8, {8}}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.maxCommand);
    CannedCard card;
    card.CacheDevInfo(k.maxCommand);
    // Each answer has exactly the piece's size, since an answer of another length is an error, as
    // the 7-byte one further down shows.
    for (u32 p : k.pieces) card.Answer(Bytes(p, 0x5C));
    Bytes out(k.wanted);
    ASSERT_EQ(GMCosGenRandom(CannedCard::kSlot, out.data(), k.wanted), 0u);
    // Stops the test on a mismatch, because the loop below indexes the log by piece.
    ASSERT_EQ(card.sent.size(), k.pieces.size());
    for (size_t i = 0; i < k.pieces.size(); ++i) {
      const Bytes &a = card.sent[i].apdu;
      EXPECT_EQ(Bytes(a.begin(), a.begin() + 5), Hex("80 50 00 00 00"));
      // The requested count stands big-endian behind the leading 00 of the length field, with no
      // data after it: 952 is 03 B8.
      EXPECT_EQ(static_cast<u32>(a[5] << 8 | a[6]), k.pieces[i]);
    }
  }
  CannedCard card;
  card.CacheDevInfo(2048);
  card.Answer(Bytes(7, 1));  // one byte short
  u8 out[8];
  EXPECT_EQ(GMCosGenRandom(CannedCard::kSlot, out, 8), GMCOS_ERR_ANSWER);
  // Takes over the exchange from the card above, which is still alive but no longer receives
  // commands, and clears the cached limit of 2048.
  CannedCard none;
  // A limit of 0 gives no usable piece size, so the request has to fail instead of looping without
  // progress.
  none.CacheDevInfo(0);
  EXPECT_EQ(GMCosGenRandom(CannedCard::kSlot, out, 8), GMCOS_ERR_ANSWER) << "a card without a command length";
}

TEST(GmCosBuilders, DeviceInformationIsAskedOnceAndKeptInHostOrder) {
  CannedCard card;
  card.Answer(CannedCard::DevInfo(0x0800, 1));
  BlkGMDevInfoTag info;
  ASSERT_EQ(GMCosGetDevInfo(CannedCard::kSlot, &info), 0u);
  // Answered from the cache: no second answer is queued, so another trip to the card would return
  // 6F00 and stop the test here.
  ASSERT_EQ(GMCosGetDevInfo(CannedCard::kSlot, &info), 0u);
  EXPECT_EQ(card.sent.size(), 1u);
  EXPECT_EQ(card.sent[0].apdu, Hex("80 04 00 00 00 00 00"));
  // The card sends 08 00; left unswapped on a little-endian host this would read as 0x0008.
  EXPECT_EQ(info.maxCommandData, 0x0800);
  EXPECT_EQ(info.hwVersion[0], 1);
  // A failed read leaves no cache behind: the next call asks again.
  DrvSet(CannedCard::kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
  card.Status(0x6F00);
  EXPECT_EQ(GMCosGetDevInfo(CannedCard::kSlot, &info), DRV_CARD_SW | 0x6F00);
  // Uses a limit other than the first one, so the value checked below can come from this answer
  // alone.
  card.Answer(CannedCard::DevInfo(0x0400));
  ASSERT_EQ(GMCosGetDevInfo(CannedCard::kSlot, &info), 0u);
  EXPECT_EQ(info.maxCommandData, 0x0400);
}

TEST(GmCosBuilders, AppCreateSendsABigEndianCopyAndLeavesTheRecord) {
  CannedCard card;
  BlkGMAppCreateTag r{};
  std::memcpy(r.name, "APP", 3);
  // Values with a single low byte make the byte order visible: 14 must leave as 00 00 00 0E.
  r.adminPinRetry = 14, r.userPinRetry = 6, r.createFileRights = 0x11;
  // Kept to show that the builder swaps a copy. Swapping the caller's record in place would make
  // the second call swap it back, and that command would carry 0E 00 00 00.
  const BlkGMAppCreateTag before = r;
  card.Answer({});
  card.Answer({});
  ASSERT_EQ(GMCosAppCreate(CannedCard::kSlot, &r), 0u);
  ASSERT_EQ(GMCosAppCreate(CannedCard::kSlot, &r), 0u);
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  // No device information was cached here, so a count of two also shows that the builder did not
  // ask for it.
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(card.sent[0].apdu, card.sent[1].apdu) << "a retry sends the same bytes";
  EXPECT_EQ(card.sent[0].mode, 4u);
  // Skips the four header bytes and the three-byte length, then takes the four bytes at record
  // offset 48, where the admin retry count is expected.
  EXPECT_EQ(Bytes(card.sent[0].apdu.begin() + 7 + 48, card.sent[0].apdu.begin() + 7 + 52), Hex("0000000E"));
}

}  // namespace
}  // namespace talv::gm_testing
