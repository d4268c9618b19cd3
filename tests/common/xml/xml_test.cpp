/*
 * Checks the XML calls by loading documents from memory and files, walking and editing their
 * elements, and writing them back. Documents and elements are both passed as untyped pointers, so
 * the tests also make sure that a call refuses the wrong kind. Elements belong to their document:
 * they are never freed on their own, and they may be used as long as the document lives. Lists
 * follow a two-step pattern, in which a null array asks for the count and a second call fills it.
 */
#include "common/xml/xml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/runtime/qe_result.h"

namespace {

// A loaded document, freed at the end of the test.
struct Doc {
  void *handle = nullptr;
  // A failed load leaves the handle null, so there is nothing to free then.
  ~Doc() {
    if (handle != nullptr) QeXmlFree(handle);
  }
};

// The declared size includes the closing NUL. One test leaves it out of the length and another
// passes it, and both loads have to succeed.
constexpr char kSignData[] =
    "<?xml version=\"1.0\" encoding=\"GBK\"?>\n"
    "<SignData type=\"text\">\n"
    "  <!-- what the customer confirms -->\n"
    "  <Item name=\"amount\" currency=\"CNY\">100.00</Item>\n"
    "  <Item name=\"payee\"><Bank>TALV</Bank></Item>\n"
    "</SignData>\n";

// The first call gets the count and the second fills the vector. With no children the vector's
// pointer may be null, which just turns the second call into another count query. Given a
// document, it returns the top-level elements.
std::vector<void *> Children(void *node) {
  u32 count = 0;
  EXPECT_EQ(QeXmlGetChildren(node, nullptr, &count), QE_OK);
  std::vector<void *> children(count);
  EXPECT_EQ(QeXmlGetChildren(node, children.data(), &count), QE_OK);
  return children;
}

TEST(Xml, ReadsADocumentFromMemory) {
  Doc doc;
  ASSERT_EQ(QeXmlLoadFromMemory(kSignData, sizeof kSignData - 1, &doc.handle), QE_OK);
  // Starts at a value the test does not expect, so the check shows that the call wrote it.
  u32 code = 9;
  EXPECT_EQ(QeXmlGetEncoding(doc.handle, &code), QE_OK);
  EXPECT_EQ(code, QE_CHARSET_GBK) << "encoding names are matched without regard to case";

  std::vector<void *> top = Children(doc.handle);
  ASSERT_EQ(top.size(), 1u);
  const char *name = nullptr;
  EXPECT_EQ(QeXmlGetClassName(top[0], &name), QE_OK);
  EXPECT_STREQ(name, "SignData");
  std::vector<void *> items = Children(top[0]);
  ASSERT_EQ(items.size(), 2u) << "the comment is not an element";

  const char *value = nullptr;
  EXPECT_EQ(QeXmlGetAttribute(items[0], "currency", &value), QE_OK);
  EXPECT_STREQ(value, "CNY");
  // A missing attribute is an error and also clears the output, which still held "CNY" from the
  // call before. Missing text or a missing child, checked further down, is no error: the call
  // succeeds with a null pointer.
  EXPECT_EQ(QeXmlGetAttribute(items[0], "missing", &value), QE_ERR_XML_NO_ATTRIBUTE);
  EXPECT_EQ(value, nullptr);
  const char *text = nullptr;
  EXPECT_EQ(QeXmlGetText(items[0], &text), QE_OK);
  EXPECT_STREQ(text, "100.00");
  EXPECT_EQ(QeXmlGetText(items[1], &text), QE_OK) << "first child is an element";
  EXPECT_EQ(text, nullptr);

  u32 count = 0;
  EXPECT_EQ(QeXmlGetAttributes(items[0], nullptr, &count), QE_OK);
  ASSERT_EQ(count, 2u);
  QeXmlAttributePair pairs[2];
  // These calls differ from the runtime's size query: on a short buffer they do not report the
  // needed count. A caller has to ask with a null array first.
  u32 small = 1;
  EXPECT_EQ(QeXmlGetAttributes(items[0], pairs, &small), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 1u) << "a short count is left as it was";
  EXPECT_EQ(QeXmlGetAttributes(items[0], pairs, &count), QE_OK);
  EXPECT_STREQ(pairs[0].name, "name");
  EXPECT_STREQ(pairs[1].value, "CNY");

  void *bank = nullptr;
  EXPECT_EQ(QeXmlGetSingleChild(items[1], "Bank", &bank), QE_OK);
  ASSERT_NE(bank, nullptr);
  EXPECT_EQ(QeXmlGetSingleChild(items[1], "None", &bank), QE_OK);
  EXPECT_EQ(bank, nullptr);
  void *one[1];
  u32 room = 1;
  EXPECT_EQ(QeXmlGetChildren(top[0], one, &room), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(room, 1u);
}

TEST(Xml, EncodingsAndParseErrors) {
  // The load succeeds for each of these texts, and the expected result belongs to the encoding
  // query. An unknown encoding name is accepted and answered with 0xFFFFFFFF, while a document
  // without a declaration gives an error.
  const struct {
    const char *text;
    u32 rc;
    u32 code;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", QE_OK, QE_CHARSET_UTF8},
      {"<?xml version=\"1.0\" encoding=\"gb18030\"?><a/>", QE_OK, QE_CHARSET_GB18030},
      {"<?xml version=\"1.0\" encoding=\"GB2312\"?><a/>", QE_OK, QE_CHARSET_GB2312},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?><a/>", QE_OK, 0xFFFFFFFF},
      {"<a/>", QE_ERR_INVALID_DATA, 0},
  };
  for (const auto &c : cases) {
    Doc doc;
    ASSERT_EQ(QeXmlLoadFromMemory(c.text, static_cast<u32>(std::strlen(c.text)), &doc.handle), QE_OK) << c.text;
    u32 code = 0;
    EXPECT_EQ(QeXmlGetEncoding(doc.handle, &code), c.rc) << c.text;
    if (c.rc == QE_OK) {
      EXPECT_EQ(code, c.code) << c.text;
    }
  }
  for (const char *bad : {"<a>", "", "<a></b>", "not xml"}) {
    // A non-null start value proves that a failed load resets the output to null. It is never used
    // as an address.
    void *doc = reinterpret_cast<void *>(1);
    EXPECT_EQ(QeXmlLoadFromMemory(bad, static_cast<u32>(std::strlen(bad)), &doc), QE_ERR_XML_PARSE) << bad;
    EXPECT_EQ(doc, nullptr);
  }
  void *doc = nullptr;
  EXPECT_EQ(QeXmlLoadFromFile("/nonexistent/talv.xml", &doc), QE_ERR_XML_PARSE);
}

TEST(Xml, LengthWithOrWithoutTheNulParsesTheSame) {
  const std::string text = "<r><v>1</v></r>";
  // Holds the 15 characters alone, while the other load passes 16 with the NUL. Writing both
  // documents out and comparing the texts shows that the trees are the same.
  std::vector<char> unterminated(text.begin(), text.end());  // no NUL anywhere in the buffer
  Doc withNul, withoutNul;
  ASSERT_EQ(QeXmlLoadFromMemory(text.c_str(), static_cast<u32>(text.size() + 1), &withNul.handle), QE_OK);
  ASSERT_EQ(QeXmlLoadFromMemory(unterminated.data(), static_cast<u32>(unterminated.size()), &withoutNul.handle), QE_OK);
  char a[256], b[256];
  u32 la = sizeof a, lb = sizeof b;
  ASSERT_EQ(QeXmlWriteToMemory(withNul.handle, a, &la), QE_OK);
  ASSERT_EQ(QeXmlWriteToMemory(withoutNul.handle, b, &lb), QE_OK);
  EXPECT_STREQ(a, b);
}

TEST(Xml, BuildWriteAndLoadRoundTrip) {
  Doc built;
  ASSERT_EQ(QeXmlCreate(QE_CHARSET_GBK, &built.handle), QE_OK);
  void *root = nullptr, *item = nullptr;
  ASSERT_EQ(QeXmlAddChild(built.handle, "SignData", nullptr, &root), QE_OK);
  ASSERT_EQ(QeXmlAddChild(root, "Item", "first", &item), QE_OK);
  ASSERT_EQ(QeXmlSetAttribute(item, "name", "a"), QE_OK);
  // The second value takes the place of the first, so the expected text below has a single name
  // attribute.
  ASSERT_EQ(QeXmlSetAttribute(item, "name", "b"), QE_OK) << "replaces";
  ASSERT_EQ(QeXmlSetText(item, "changed"), QE_OK);
  // The variable now points to the second element. It starts without text, so setting the text has
  // to add it, whereas the call on the first element replaced existing text.
  ASSERT_EQ(QeXmlAddChild(root, "Empty", nullptr, &item), QE_OK);
  ASSERT_EQ(QeXmlSetText(item, "added"), QE_OK);

  u32 len = 0;
  ASSERT_EQ(QeXmlWriteToMemory(built.handle, nullptr, &len), QE_OK);
  std::vector<char> text(len);
  // One byte less than needed, the closest length that must fail.
  u32 shortLen = len - 1;
  EXPECT_EQ(QeXmlWriteToMemory(built.handle, text.data(), &shortLen), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortLen, len - 1) << "a short length is left as it was";
  ASSERT_EQ(QeXmlWriteToMemory(built.handle, text.data(), &len), QE_OK);
  EXPECT_EQ(std::string(text.data()),
            "<?xml version=\"1.0\" encoding=\"gbk\" ?>\n"
            "<SignData>\n"
            "    <Item name=\"b\">changed</Item>\n"
            "    <Empty>added</Empty>\n"
            "</SignData>\n");

  char path[] = "/tmp/talvtest.xml.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed, since the save call takes a path.
  close(fd);
  ASSERT_EQ(QeXmlWriteToFile(built.handle, path), QE_OK);
  Doc loaded;
  ASSERT_EQ(QeXmlLoadFromFile(path, &loaded.handle), QE_OK);
  // The loaded document is held in memory, so the file can go before the checks below.
  unlink(path);
  u32 code = 0;
  EXPECT_EQ(QeXmlGetEncoding(loaded.handle, &code), QE_OK);
  EXPECT_EQ(code, QE_CHARSET_GBK);
  std::vector<void *> items = Children(Children(loaded.handle)[0]);
  ASSERT_EQ(items.size(), 2u);
  const char *value = nullptr;
  EXPECT_EQ(QeXmlGetText(items[1], &value), QE_OK);
  EXPECT_STREQ(value, "added");
}

TEST(Xml, HandlesOfTheWrongKindAndNullArguments) {
  Doc doc;
  ASSERT_EQ(QeXmlLoadFromMemory(kSignData, sizeof kSignData, &doc.handle), QE_OK);
  // This element belongs to the document above, which is why freeing it must be refused: the
  // document's own cleanup still has to release the tree.
  void *element = Children(doc.handle)[0];
  const char *text = nullptr;
  char out[8];
  u32 len = sizeof out;
  void *created = nullptr;
  // The calls run in order while the table is filled. They mix three kinds of mistake, namely an
  // element where a document is needed, the reverse, and missing or unknown arguments, and all
  // have to give the same error.
  struct Case {
    const char *what;
    u32 rc;
  } cases[] = {
      {"free an element", QeXmlFree(element)},
      {"name of a document", QeXmlGetClassName(doc.handle, &text)},
      {"text of a document", QeXmlGetText(doc.handle, &text)},
      {"attribute of a document", QeXmlGetAttribute(doc.handle, "x", &text)},
      {"write an element", QeXmlWriteToMemory(element, out, &len)},
      {"save an element", QeXmlWriteToFile(element, "/tmp/never")},
      {"unknown charset", QeXmlCreate(4, &created)},
      {"add without name", QeXmlAddChild(element, nullptr, nullptr, nullptr)},
      {"children without count", QeXmlGetChildren(element, nullptr, nullptr)},
      {"load without text", QeXmlLoadFromMemory(nullptr, 3, &created)},
      {"condense flag NULL", QeXmlGetCondenseWhiteSpace(nullptr)},
  };
  for (const auto &c : cases) EXPECT_EQ(c.rc, QE_ERR_INVALID_PARAM) << c.what;
}

TEST(Xml, CondenseWhiteSpaceIsOnOnlyForOne) {
  // The setting takes no document handle, so it is shared by the whole process. The old value is
  // put back at the end to keep other tests from parsing differently.
  u32 before = 0;
  ASSERT_EQ(QeXmlGetCondenseWhiteSpace(&before), QE_OK);
  // Only 1 switches it on. The 2 comes right after a 1, so reading 0 shows that it switched the
  // setting off and was not merely ignored.
  const std::pair<u32, u32> cases[] = {{0, 0}, {1, 1}, {2, 0}, {1, 1}};
  for (auto [set, expected] : cases) {
    u32 flag = 9;
    EXPECT_EQ(QeXmlSetCondenseWhiteSpace(set), QE_OK);
    EXPECT_EQ(QeXmlGetCondenseWhiteSpace(&flag), QE_OK);
    EXPECT_EQ(flag, expected) << set;
  }
  QeXmlSetCondenseWhiteSpace(before);
}

}  // namespace
