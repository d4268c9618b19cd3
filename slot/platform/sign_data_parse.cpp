// Slot hook 9: finds what the token should show while it signs SM3 data. XML sign data ("SignData" with
// "TradeType" and "Fields") becomes lines of names and values; key-value text ("PayeeAcNo=...~|~...")
// becomes the payee's account, name and amount under labels in the user's language and the data's encoding.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"
#include "common/xml/xml.h"
#include "slot/platform/sign_data.h"
#include "token/shared/slot_result.h"

namespace {

constexpr u32 kHashSm3 = 0x80000006;
constexpr u32 kXmlChildRoom = 32;
constexpr char kDefaultSignerId[] = "1234567812345678";
constexpr std::string_view kSeparator = "~|~";
constexpr std::string_view kLineBreak = "<BR>";

struct Labels {
  std::string_view account, name, amount;
};
// By language (simplified Chinese, traditional Chinese) and encoding of the data; English for the rest.
constexpr Labels kSimplifiedUtf8{"账户:", "户名:", "金额:"};
constexpr Labels kTraditionalUtf8{"賬戶:", "戶名:", "金額:"};
constexpr Labels kSimplifiedGbk{"\xD5\xCB\xBB\xA7:", "\xBB\xA7\xC3\xFB:", "\xBD\xF0\xB6\xEE:"};
constexpr Labels kTraditionalGbk{"\xD9\x7E\x91\xF4:", "\x91\xF4\xC3\xFB:", "\xBD\xF0\xEE\x7E:"};
constexpr Labels kEnglish{"Acc:", "Name:", "Amount:"};

// The text of the record, cut at its room.
class Text {
 public:
  explicit Text(char *out) : out_(out) { out_[0] = 0; }
  void Append(std::string_view s) {
    const size_t n = std::min(s.size(), kSignDataTextRoom - 1 - used_);
    std::memcpy(out_ + used_, s.data(), n);
    used_ += n;
    out_[used_] = 0;
  }
  bool Empty() const { return used_ == 0; }
  void Clear() { out_[used_ = 0] = 0; }

 private:
  char *out_;
  size_t used_ = 0;
};

// Lead bytes announce their continuation bytes as the data's producers count them (up to five).
bool IsUtf8(std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    const u8 lead = static_cast<u8>(data[i++]);
    u32 follow = lead < 0x80 ? 0 : lead < 0xC0 ? ~0u : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3
                 : lead < 0xFC || lead >= 0xFE ? 4 : 5;
    if (follow == ~0u) return false;
    for (; follow > 0; --follow, ++i)
      if (i >= data.size() || (static_cast<u8>(data[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

const Labels &PickLabels(std::string_view data) {
  u32 lang = 1;
  QeOsGetLanguage(&lang);
  const bool utf8 = IsUtf8(data);
  if (lang == 0) return utf8 ? kSimplifiedUtf8 : kSimplifiedGbk;
  if (lang == 2) return utf8 ? kTraditionalUtf8 : kTraditionalGbk;
  return kEnglish;
}

// The value after key: up to the next separator or the end of the data (never beyond it).
std::string_view FindValue(std::string_view data, std::string_view key, bool *found) {
  const size_t at = data.find(key);
  *found = at != std::string_view::npos;
  if (!*found) return {};
  std::string_view rest = data.substr(at + key.size());
  return rest.substr(0, rest.find(kSeparator));
}

u32 ParseKeyValue(std::string_view data, BlkSignDataParseTag &record) {
  const Labels &labels = PickLabels(data);
  Text text(record.text);
  bool hasAccount, hasName, hasAmount;
  const std::string_view account = FindValue(data, "PayeeAcNo=", &hasAccount);
  const std::string_view name = FindValue(data, "PayeeAcName=", &hasName);
  const std::string_view amount = FindValue(data, "Amount=", &hasAmount);
  if (!account.empty()) text.Append(labels.account), text.Append(account), text.Append(kLineBreak);
  if (!name.empty()) text.Append(labels.name), text.Append(name), text.Append(kLineBreak);
  if (!amount.empty()) text.Append(labels.amount), text.Append(amount);
  if (!hasAccount && !hasAmount) text.Clear();
  if (!hasAccount && !hasName && !hasAmount) {
    record.type = 1;  // plain data: the host may hash all of it
    return 0;
  }
  // The token hashes the message itself while it shows the text.
  record.type = 2;
  record.hostHashableLen = 0;
  return 0;
}

struct XmlDocument {
  void *doc = nullptr;
  ~XmlDocument() {
    if (doc != nullptr) QeXmlFree(doc);
  }
};

u32 Children(void *node, void **children, u32 *count) {
  *count = kXmlChildRoom;
  return QeXmlGetChildren(node, children, count);
}

u32 AppendFields(void *fields, Text &text) {
  void *children[kXmlChildRoom];
  u32 count = 0;
  if (u32 rc = Children(fields, children, &count); rc != 0) return rc;
  if (count == 0) return SLOT_ERR_SIGN_DATA;
  for (u32 i = 0; i < count; ++i) {
    const char *name = nullptr, *value = nullptr;
    if (QeXmlGetAttribute(children[i], "name", &name) != 0 || name == nullptr) continue;
    // Only a field with a value makes a line.
    if (QeXmlGetText(children[i], &value) == 0 && value != nullptr && value[0] != 0) {
      text.Append(name);
      text.Append(value);
      text.Append(kLineBreak);
    }
  }
  return 0;
}

u32 ParseXml(std::string_view data, BlkSignDataParseTag &record) {
  XmlDocument xml;
  if (u32 rc = QeXmlLoadFromMemory(data.data(), static_cast<u32>(data.size()), &xml.doc); rc != 0) return rc;
  u32 encoding = 0;
  if (u32 rc = QeXmlGetEncoding(xml.doc, &encoding); rc != 0) return rc;
  if (encoding > 1) return SLOT_ERR_SIGN_DATA;
  record.charset = encoding;
  void *signData = nullptr;
  if (u32 rc = QeXmlGetSingleChild(xml.doc, "SignData", &signData); rc != 0) return rc;
  void *children[kXmlChildRoom];
  u32 count = 0;
  if (u32 rc = Children(signData, children, &count); rc != 0) return rc;
  Text text(record.text);
  for (u32 i = 0; i < count; ++i) {
    const char *element = nullptr;
    if (u32 rc = QeXmlGetClassName(children[i], &element); rc != 0) return rc;
    if (strcasecmp(element, "TradeType") == 0) {
      const char *name = nullptr;
      if (QeXmlGetAttribute(children[i], "name", &name) == 0 && name != nullptr && name[0] != 0)
        text.Append(name), text.Append(kLineBreak);
    } else if (strcasecmp(element, "Fields") == 0) {
      if (u32 rc = AppendFields(children[i], text); rc != 0) return rc;
    }
  }
  record.type = 2;
  record.hostHashableLen = 0;
  return 0;
}

}  // namespace

QE_API u32 CustParseSignDataType(u32, u32 hashAlg, const u8 *data, u32 len, BlkSignDataParseTag *record) {
  if (data == nullptr || len < 5 || record == nullptr) return QE_ERR_INVALID_DATA;
  std::memset(record, 0, sizeof *record);
  record->hashId = hashAlg;
  record->message = data;
  record->messageLen = len;
  record->type = 1;
  record->charset = 0xFFFFFFFF;
  record->hostHashableLen = len;
  record->zaFlag = 1;
  std::memcpy(record->signerId, kDefaultSignerId, 16);
  record->signerIdLen = 16;
  if (hashAlg != kHashSm3) return 0;
  const std::string_view bytes(reinterpret_cast<const char *>(data), len);
  if (bytes.substr(0, 5) == "<?xml") return ParseXml(bytes, *record);
  return ParseKeyValue(bytes, *record);
}
