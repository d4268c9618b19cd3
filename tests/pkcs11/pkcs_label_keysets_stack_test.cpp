// Label keysets over the emulated Fat token: the container and key pair number a new key pair, object or unwrapped
// key goes to; and, without a token, the default CKA_ID and the label/ID agreement of a new key pair.
#include <cstring>
#include <string>
#include <vector>

#include "slot/pkcs11/pkcs_platform_hooks.h"
#include "slot/xslot/xslot.h"
#include "tests/pkcs11/attribute_list_builder.h"
#include "tests/pkcs11/pkcs11_fat_fixture.h"
#include "token/funclist/container_info.h"

namespace talv::pkcs11_testing {
namespace {

using namespace qe::pkcs11;

// Resolves labels and IDs to containers and key pair numbers on an emulated token, and checks the
// label rules that need no token. The suffix of an ID and the key pair number run crosswise: #1
// means the signature pair, number 2, and #2 the exchange pair, number 1. The fixture's helpers
// list the containers anew on each call, so a test can compare the token before and after a lookup
// that may create a container. Tests of the plain label model use no fixture.
class LabelKeysetTest : public Pkcs11FatTest {
 protected:
  static constexpr u32 kApp = kSlot;  // a Fat token's application

  // The application's containers by name, in list order.
  static std::vector<std::pair<std::string, u32>> Containers() {
    // The count goes in as the room and comes out as the number of containers.
    u32 handles[256], count = 256;
    EXPECT_EQ(XSlotCntList(kApp, handles, &count), 0u);
    std::vector<std::pair<std::string, u32>> out;
    for (u32 i = 0; i < count; ++i) {
      BlkCntInfoTag info{};
      EXPECT_EQ(XSlotCntGetInfo(handles[i], &info), 0u);
      // strnlen keeps the read inside the field when the name fills it without a terminator.
      out.emplace_back(std::string(info.name, strnlen(info.name, sizeof info.name)), handles[i]);
    }
    return out;
  }
  static u32 Handle(const std::string &name) {
    for (const auto &[n, h] : Containers())
      if (n == name) return h;
    // 0 stands for no such container, which the tests rely on to show that none was created.
    return 0;
  }
};

// The lookup creates the container if it is missing, so the two good IDs must give one container.
// The bad IDs have to be refused before that step, or an empty container would stay behind. An
// empty label and a missing one have different codes, 0xD0 and 6.
TEST_F(LabelKeysetTest, KeyPairTemplatesNameTheirContainerAndKeySpec) {
  const size_t before = Containers().size();
  struct Case {
    const char *name;
    AttrBuilder list;
    u32 rc;
    u32 keySpec;
  };
  const Case cases[] = {
      {"abc#1: a new container abc, signature pair", AttrBuilder().Text(CKA_LABEL, "abc").Text(CKA_ID, "abc#1"), 0, 2},
      {"abc#2: the same container, exchange pair", AttrBuilder().Text(CKA_LABEL, "abc").Text(CKA_ID, "abc#2"), 0, 1},
      {"abc#3", AttrBuilder().Text(CKA_LABEL, "xyz").Text(CKA_ID, "abc#3"), 6, 0},
      {"a lone #", AttrBuilder().Text(CKA_LABEL, "xyz").Text(CKA_ID, "#"), 6, 0},
      {"no ID", AttrBuilder().Text(CKA_LABEL, "xyz"), 6, 0},
      {"empty label", AttrBuilder().Text(CKA_LABEL, "").Text(CKA_ID, "x#1"), 0xD0, 0},
      {"no label", AttrBuilder().Text(CKA_ID, "x#1"), 6, 0},
      {"label of 300 bytes", AttrBuilder().Text(CKA_LABEL, std::string(300, 'L')).Text(CKA_ID, "L#1"),
       static_cast<u32>(CKR_ATTRIBUTE_VALUE_INVALID), 0},
  };
  u32 first = 0;
  for (const Case &c : cases) {
    u32 cnt = 0, keySpec = 0;
    EXPECT_EQ(FindKeysetForGenKeyPairByLabel(kApp, c.list.data(), c.list.size(), &cnt, &keySpec), c.rc) << c.name;
    EXPECT_EQ(keySpec, c.keySpec) << c.name;
    if (c.rc != 0) continue;
    // The first success sets the handle that later ones must repeat.
    if (first == 0) first = cnt;
    EXPECT_EQ(cnt, first) << c.name;
  }
  EXPECT_EQ(Handle("abc"), first);
  EXPECT_EQ(Containers().size(), before + 1) << "a refused ID leaves no empty container behind";
  EXPECT_EQ(Handle("xyz"), 0u);
}

// Finding a keyset for a new key pair fails if that pair exists, because generation would
// overwrite it. The exchange pair of the same container is still free, so it is the pair that
// counts and not the container.
TEST_F(LabelKeysetTest, KeyGenerationNeverReplacesAKeyPair) {
  // The ready token's first container holds a signature key pair with its certificate.
  const auto containers = Containers();
  ASSERT_FALSE(containers.empty());
  const std::string name = containers[0].first;
  const AttrBuilder signature = AttrBuilder().Text(CKA_LABEL, name).Text(CKA_ID, name + "#1");
  const AttrBuilder exchange = AttrBuilder().Text(CKA_LABEL, name).Text(CKA_ID, name + "#2");
  u32 cnt = 0, keySpec = 0;
  EXPECT_EQ(PlatformPkcsFindKeysetForGenKeyPairByLabel(kSlot, kApp, signature.data(), signature.size(), &cnt, &keySpec),
            static_cast<u32>(CKR_TEMPLATE_INCONSISTENT));
  ASSERT_EQ(PlatformPkcsFindKeysetForGenKeyPairByLabel(kSlot, kApp, exchange.data(), exchange.size(), &cnt, &keySpec),
            0u);
  EXPECT_EQ(cnt, containers[0].second);
  EXPECT_EQ(keySpec, 1u);
  // An object (the certificate of the existing key pair) may still go to the occupied keyset.
  ASSERT_EQ(PlatformPkcsFindKeysetForCreateCntObjByLabel(kSlot, kApp, CKO_CERTIFICATE, signature.data(),
                                                        signature.size(), &cnt, &keySpec),
            0u);
  EXPECT_EQ(keySpec, 2u);
}

// The suffix is cut off before the names are compared, and #1, #2 or none lead to the same
// container. The names a and abc share a beginning on purpose: ab#2 must match neither, so a
// comparison by prefix would fail here.
TEST_F(LabelKeysetTest, UnwrapKeysetIsTheContainerNamedExactlyByTheLabel) {
  u32 a = 0, abc = 0;
  ASSERT_EQ(XSlotCntCreate(kApp, "a", &a), 0u);
  ASSERT_EQ(XSlotCntCreate(kApp, "abc", &abc), 0u);
  struct Case {
    const char *label;
    u32 rc;
    u32 cnt;
  };
  const Case cases[] = {
      {"abc#2", 0, abc}, {"abc#1", 0, abc}, {"abc", 0, abc}, {"a#2", 0, a}, {"ab#2", 0x30, 0}, {"zzz", 0x30, 0},
  };
  for (const Case &c : cases) {
    const AttrBuilder list = AttrBuilder().Text(CKA_LABEL, c.label);
    u32 cnt = 0;
    EXPECT_EQ(PlatformPkcsFindKeysetForUnwrapByLabel(kSlot, kApp, 0, list.data(), list.size(), &cnt), c.rc) << c.label;
    // The handle stays 0 when nothing is found; unlike key generation, unwrapping does not create
    // a container.
    EXPECT_EQ(cnt, c.cnt) << c.label;
  }
}

// The result code does not say that the ID is complete: with a room of 4 the call succeeds and
// gives abc#, cut before the digit. For the unknown number 3 the label is already in the buffer
// when 0x82 comes back, and the length is still the room of 128.
TEST(LabelModel, DefaultCkaIdIsTheLabelWithTheKeyPairsSuffix) {
  struct Case {
    u32 keySpec;
    u32 room;
    u32 rc;
    std::string id;
    u32 length;
  };
  const Case cases[] = {
      {1, 128, 0, "abc#2", 5}, {2, 128, 0, "abc#1", 5}, {3, 128, 0x82, "abc", 128}, {2, 4, 0, "abc#", 4},
  };
  for (const Case &c : cases) {
    // Filled with zeros so that the bytes can be read as a string whether or not a terminator is
    // written.
    u8 out[128] = {};
    u32 length = c.room;
    EXPECT_EQ(PlatformPkcsGetDefaultCkaIdByLabel(nullptr, "abc", c.keySpec, out, &length), c.rc) << c.keySpec;
    EXPECT_EQ(length, c.length) << c.keySpec;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out)), c.id) << c.keySpec;
  }
}

// Both templates need a label and an ID, or the result is 0xD0. If they are there, the labels must
// be equal and so must the IDs, which must also end in a known key pair suffix; otherwise it is
// 0xD1. Equal IDs alone are not enough, as x#3 on both sides shows.
TEST(LabelModel, KeyPairLabelsAndIdsMustAgree) {
  // A null argument leaves the record out altogether, which differs from an empty value.
  const auto pair = [](const char *label, const char *id) {
    AttrBuilder b;
    if (label != nullptr) b.Text(CKA_LABEL, label);
    if (id != nullptr) b.Text(CKA_ID, id);
    return b;
  };
  struct Case {
    const char *name;
    AttrBuilder pub, pri;
    u32 rc;
  };
  const Case cases[] = {
      {"equal labels, both x#1", pair("x", "x#1"), pair("x", "x#1"), 0},
      {"x#1 and x#2", pair("x", "x#1"), pair("x", "x#2"), 0xD1},
      {"one-byte ID", pair("x", "1"), pair("x", "1"), 0xD1},
      {"ID without a key pair suffix", pair("x", "x#3"), pair("x", "x#3"), 0xD1},
      {"different labels", pair("x", "x#1"), pair("y", "x#1"), 0xD1},
      {"missing CKA_ID", pair("x", "x#1"), pair("x", nullptr), 0xD0},
      {"missing CKA_LABEL", pair(nullptr, "x#1"), pair("x", "x#1"), 0xD0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(PlatformPkcsCheckKeyPairLabelAndId(c.pub.data(), c.pub.size(), c.pri.data(), c.pri.size()), c.rc)
        << c.name;
}

}  // namespace
}  // namespace talv::pkcs11_testing
