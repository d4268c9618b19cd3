// The sign-data parse hook: what the token is given to show for XML and key-value sign data, by language
// and encoding, and what the host may hash itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "slot/platform/cust_fun_slot.h"
#include "slot/platform/sign_data.h"

namespace {

constexpr u32 kSm3 = 0x80000006, kSha256 = 0x80000003;

struct Parsed {
  u32 rc;
  BlkSignDataParseTag record;
};

// The language is set only for the duration of the call, so one case cannot affect the next. The
// call goes through the hook table, while other tests below call CustParseSignDataType directly.
Parsed Parse(const std::string &data, u32 hash = kSm3, const char *language = "en_US") {
  setenv("LANGUAGE", language, 1);
  Parsed p{};
  p.rc = gc_blkCustFunSlot.ParseSignData(1, hash, reinterpret_cast<const u8 *>(data.data()),
                                          static_cast<u32>(data.size()), &p.record);
  unsetenv("LANGUAGE");
  return p;
}

TEST(SignDataParseTest, KeyValueDataByLanguageAndEncoding) {
  const std::string utf8 = "PayeeAcNo=123~|~PayeeAcName=Zhang~|~Amount=9.00";
  // 0xD5 opens a two-byte UTF-8 character whose second byte must lie between 0x80 and 0xBF; 0xC5
  // does not. The labels are then expected in GBK too, so that the shown text has a single
  // encoding.
  const std::string gbkName = "PayeeAcNo=1~|~PayeeAcName=\xD5\xC5~|~Amount=2";  // a GBK name: not UTF-8
  struct Case {
    std::string data;
    const char *language;
    u32 type;
    std::string text;
  } cases[] = {
      {utf8, "zh_CN", 2, "账户:123<BR>户名:Zhang<BR>金额:9.00"},
      {utf8, "zh_TW", 2, "賬戶:123<BR>戶名:Zhang<BR>金額:9.00"},
      {utf8, "en_US", 2, "Acc:123<BR>Name:Zhang<BR>Amount:9.00"},
      {gbkName, "zh_CN", 2, "\xD5\xCB\xBB\xA7:1<BR>\xBB\xA7\xC3\xFB:\xD5\xC5<BR>\xBD\xF0\xB6\xEE:2"},
      {"PayeeAcName=Zhang", "en_US", 2, ""},  // a name alone shows nothing
      {"Amount=5", "en_US", 2, "Amount:5"},
      {"PayeeAcNo=~|~Amount=", "en_US", 2, ""},
      {"nothing to show here", "en_US", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data + " / " + c.language);
    Parsed p = Parse(c.data, kSm3, c.language);
    ASSERT_EQ(p.rc, 0u);
    EXPECT_EQ(p.record.type, c.type);
    EXPECT_EQ(std::string(p.record.text), c.text);
    // Data the token shows is hashed by the token; plain data may be hashed by the host.
    EXPECT_EQ(p.record.hostHashableLen, c.type == 2 ? 0u : c.data.size());
    EXPECT_EQ(p.record.charset, 0xFFFFFFFFu);
    EXPECT_EQ(p.record.zaFlag, 1u);
    // Read by its length, so the check does not rely on a terminator after the 16 characters.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.record.signerId), p.record.signerIdLen), "1234567812345678");
  }
}

TEST(SignDataParseTest, ValueEndsAtTheEndOfTheDataNotBeyondIt) {
  // The length passed below is 12: nine letters, the equals sign and "42". The X characters lie
  // beyond it, so a parser that looked for a separator or a terminator would show them as well.
  std::string buffer = "PayeeAcNo=42XXXXXXXX";
  const std::string data = buffer.substr(0, 12);
  setenv("LANGUAGE", "en_US", 1);
  BlkSignDataParseTag record{};
  ASSERT_EQ(CustParseSignDataType(1, kSm3, reinterpret_cast<const u8 *>(buffer.data()), 12, &record), 0u);
  unsetenv("LANGUAGE");
  // The account line keeps its <BR> even when no other line follows.
  EXPECT_EQ(std::string(record.text), "Acc:42<BR>");
}

TEST(SignDataParseTest, XmlSignData) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  struct Case {
    std::string body;
    u32 rc;
    std::string text;
  } cases[] = {
      {"<SignData><TradeType name=\"Transfer\"/><Fields><F name=\"To:\">Li</F><F>skipped</F>"
       "<F name=\"Sum:\">5</F><F name=\"Empty:\"></F></Fields><Other name=\"x\"/></SignData>",
       0, "Transfer<BR>To:Li<BR>Sum:5<BR>"},
      {"<SignData><tradetype name=\"T\"/></SignData>", 0, "T<BR>"},
      {"<SignData></SignData>", 0, ""},
      {"<SignData><Fields/></SignData>", 0xE060300E, ""},
  };
  // The element name of the trade type is matched without regard to case. Leaving Fields out is
  // accepted and gives an empty text, but a Fields element with nothing in it is an error.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    Parsed p = Parse(head + c.body);
    ASSERT_EQ(p.rc, c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(p.record.type, 2u);
    EXPECT_EQ(p.record.hostHashableLen, 0u);
    EXPECT_EQ(std::string(p.record.text), c.text);
  }
}

TEST(SignDataParseTest, OnlySm3DataIsLookedIntoAndShortDataIsRefused) {
  // With SM3 this text would be type 2 and shown. With another hash it stays plain, and the host
  // may hash all 24 bytes: 13 for the account, 3 for the separator and 8 for the amount.
  Parsed p = Parse("PayeeAcNo=123~|~Amount=1", kSha256);
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.record.type, 1u);
  EXPECT_EQ(std::string(p.record.text), "");
  EXPECT_EQ(p.record.hostHashableLen, 24u);
  EXPECT_EQ(Parse("abcd").rc, 0xE0600003u);
  BlkSignDataParseTag record{};
  EXPECT_EQ(CustParseSignDataType(1, kSm3, nullptr, 10, &record), 0xE0600003u);
}

}  // namespace
