/*
 * Exercises the settings store against real SQLite files in temporary folders, together with the
 * rule that decides from the "close" setting whether the program quits. The fixture builds a
 * seeded file for each test and hands it to the store, and results are checked by reading the rows
 * back. Where a test needs content that the store refuses to write, it opens the same file with
 * SQLite directly and closes that connection before the store reads. Tests of missing or
 * unreadable files make their own folder and store instead.
 */
#include "app/core/settings_store.h"

#include <gtest/gtest.h>

#include "app/core/close_rule.h"
#include "tests/app/core/settings_fixture.h"

namespace orvessa {
namespace {

class SettingsStoreTest : public ::testing::Test {
 protected:
  // Declared before the store, whose initializer uses its path; members are destroyed in reverse
  // order, so the folder also outlives the store.
  talv::testing::TempFolder folder;
  SettingsStore store{testing::makeSeedSettings(folder.path())};

  std::string value(const std::string& name) {
    SettingsRows rows;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(store.selectUser(rows));
    return rows.count(name) ? rows[name] : "<none>";
  }
};

TEST_F(SettingsStoreTest, SeedHoldsEverySetting) {
  SettingsRows rows;
  ASSERT_TRUE(store.selectUser(rows));
  EXPECT_EQ(rows, (SettingsRows{{"autostart", "0"}, {"startcheck", "1"}, {"close", "1"}, {"update", "1"},
                                {"onestart", "1"}, {"usertype", "0"}, {"last_keytype", "-1"}}));
}

struct WriteCase {
  const char* value;
  bool accepted;
  const char* stored;
};
// GoogleTest finds this by the argument's type; without it a case would be printed as raw bytes,
// pointers included.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << '"' << c.value << '"'; }

class SettingsWriteTest : public SettingsStoreTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SettingsWriteTest, ValuesAreStoredAsNumbersOrRefused) {
  // A refused value must leave the seed's "1" in place, which is why the refused cases expect "1".
  // An accepted one is stored as a number, so "007" reads back as "7". The largest signed 64-bit
  // value, 9223372036854775807, is taken, while the twenty-digit one overflows and is refused.
  EXPECT_EQ(store.modifyType("close", GetParam().value), GetParam().accepted);
  EXPECT_EQ(value("close"), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsWriteTest,
                         ::testing::Values(WriteCase{"0", true, "0"}, WriteCase{"-1", true, "-1"},
                                           WriteCase{"007", true, "7"},
                                           WriteCase{"9223372036854775807", true, "9223372036854775807"},
                                           WriteCase{"abc", false, "1"}, WriteCase{"", false, "1"},
                                           WriteCase{"-", false, "1"}, WriteCase{"+1", false, "1"},
                                           WriteCase{" 0", false, "1"}, WriteCase{"1.5", false, "1"},
                                           WriteCase{"0'; drop table flag1; --", false, "1"},
                                           WriteCase{"99999999999999999999", false, "1"}));

TEST_F(SettingsStoreTest, NamesAreBoundNotPartOfTheStatement) {
  // Pasted between quotes, this name would turn the condition into name = 'x' or '1'='1' and set
  // every row to 5. Bound, it is compared as plain text and matches no row.
  EXPECT_TRUE(store.modifyType("x' or '1'='1", "5"));
  EXPECT_EQ(value("close"), "1");
  EXPECT_EQ(value("autostart"), "0");
}

TEST_F(SettingsStoreTest, MissingRowChangesNothingAndCreatesNoRow) {
  // True means that the statement ran, not that a row changed.
  EXPECT_TRUE(store.modifyType("no_such_setting", "1"));
  EXPECT_EQ(value("no_such_setting"), "<none>");
}

TEST_F(SettingsStoreTest, AddedRowsWinAndDeleteById) {
  ASSERT_TRUE(store.addValue("keytype", "-1"));
  ASSERT_TRUE(store.addValue("keytype", "4"));
  EXPECT_EQ(value("keytype"), "4");
  EXPECT_FALSE(store.addValue("keytype", "x"));
  // The seven seed rows come first, so the two added rows have ids 8 and 9; the refused "x" used
  // none.
  EXPECT_TRUE(store.deleteUser("9"));  // the second "keytype" row
  EXPECT_EQ(value("keytype"), "-1");
}

TEST_F(SettingsStoreTest, LastKeytypeAndCloseReaders) {
  int last = 99;
  ASSERT_TRUE(store.readLastKeytype(last));
  EXPECT_EQ(last, -1);
  ASSERT_TRUE(store.modifyType("last_keytype", "3"));
  ASSERT_TRUE(store.readLastKeytype(last));
  EXPECT_EQ(last, 3);
  SettingsRows rows;
  ASSERT_TRUE(store.selectLastKey(rows));
  EXPECT_EQ(rows, (SettingsRows{{"last_keytype", "3"}}));

  // The string is also an output: it takes the stored value, as the "0" below shows.
  std::string close = "1";
  EXPECT_FALSE(quitsWhenWindowCloses(store, close));
  ASSERT_TRUE(store.modifyType("close", "0"));
  EXPECT_TRUE(quitsWhenWindowCloses(store, close));
  EXPECT_EQ(close, "0");
}

TEST_F(SettingsStoreTest, NonNumberTextReadsAsZeroForLastKeytype) {
  // Rows written by another program may hold text.
  SettingsStore raw(store.file());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.file().c_str(), &db), SQLITE_OK);
  // Written past the store, since modifyType refuses text that is not a number. The read still
  // succeeds and replaces the 5 with 0.
  sqlite3_exec(db, "update flag1 set type = 'x7' where name = 'last_keytype';", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  int last = 5;
  ASSERT_TRUE(raw.readLastKeytype(last));
  EXPECT_EQ(last, 0);
}

TEST(SettingsStoreMissingFileTest, EveryOperationFailsAndNoFileAppears) {
  talv::testing::TempFolder folder;
  SettingsStore store(folder / "Zozuv.db");
  SettingsRows rows;
  EXPECT_FALSE(store.modifyType("close", "0"));
  EXPECT_FALSE(store.addValue("keytype", "1"));
  EXPECT_FALSE(store.selectUser(rows));
  int last = 4;
  EXPECT_FALSE(store.readLastKeytype(last));
  // A failed read leaves the caller's variable as it was.
  EXPECT_EQ(last, 4);
  std::string close = "1";
  EXPECT_FALSE(quitsWhenWindowCloses(store, close));
  EXPECT_EQ(close, "1");
  EXPECT_FALSE(std::filesystem::exists(folder / "Zozuv.db"));
}

TEST(SettingsStoreMissingFileTest, FileWithoutTableFails) {
  talv::testing::TempFolder folder;
  // SQLite accepts a zero-byte file as an empty database, so the failure here is the missing
  // table, not the opening.
  talv::testing::writeFile(folder / "Zozuv.db", "");
  SettingsStore store(folder / "Zozuv.db");
  SettingsRows rows;
  EXPECT_FALSE(store.selectUser(rows));
  EXPECT_FALSE(store.modifyType("close", "0"));
}

// The bytes of a database that the SQL makes.
std::string databaseBytes(const char* sql) {
  talv::testing::TempFolder folder;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open((folder / "made.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  return talv::testing::readFile(folder / "made.db");
}

// A settings file that cannot be read is named with the step that failed and SQLite's own message (escaped: it
// quotes names from the file), and is left as it was: the user decides what becomes of it.
TEST(SettingsStoreMissingFileTest, UnreadableFileIsNamedWithSqlitesReason) {
  struct UnreadableCase {
    const char* name;
    // An empty string is a case of its own, an empty file, so a missing file needs the marker.
    std::string content;  // the file's bytes; "<missing>" when there is none
    std::string failure;
  };
  // SQLite does not look up a view's table when the view is created, so the last file can be made
  // and fails only when read. The line break in the table's name must come out as \x0A, keeping
  // the message on one line.
  const UnreadableCase cases[] = {
      {"empty", "", "its settings table cannot be read (SQLite: no such table: flag1)"},
      {"garbage", std::string(300, '\x5A'), "its settings table cannot be read (SQLite: file is not a database)"},
      {"missing", "<missing>", "it cannot be opened (SQLite: unable to open database file)"},
      {"a view of a table named with a line break",
       databaseBytes("create view flag1 as select * from \"x\nFAKE: settings read\";"),
       "its settings table cannot be read (SQLite: no such table: main.x\\x0AFAKE: settings read)"},
  };
  for (const UnreadableCase& c : cases) {
    talv::testing::TempFolder folder;
    const std::filesystem::path file = folder / "Zozuv.db";
    if (c.content != "<missing>") talv::testing::writeFile(file, c.content);
    SettingsStore store(file);
    SettingsRows rows;
    std::string failure;
    EXPECT_FALSE(store.selectUser(rows, &failure)) << c.name;
    EXPECT_EQ(failure, "the settings database " + file.string() + ": " + c.failure) << c.name;
    EXPECT_TRUE(rows.empty()) << c.name;
    // The result is not checked; the call makes the comparison below cover an attempted write as
    // well as a read.
    store.addValue("keytype", "1");
    if (c.content == "<missing>") EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    else EXPECT_EQ(talv::testing::readFile(file), c.content) << c.name << ": the file is left as it was";
  }
  talv::testing::TempFolder folder;
  SettingsStore seeded{testing::makeSeedSettings(folder.path())};
  SettingsRows rows;
  // Success does not clear the text, so a caller must go by the return value.
  std::string failure = "untouched";
  EXPECT_TRUE(seeded.selectUser(rows, &failure));
  EXPECT_EQ(failure, "untouched") << "a read that succeeds says nothing";
}

struct CloseCase {
  const char* stored;
  bool quits;
};
void PrintTo(const CloseCase& c, std::ostream* out) { *out << '"' << c.stored << '"'; }

class CloseRuleTest : public SettingsStoreTest, public ::testing::WithParamInterface<CloseCase> {};

// A settings file whose values are texts (written by another program): only the one-character text "0" quits.
TEST_P(CloseRuleTest, OnlyZeroQuits) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.file().c_str(), &db), SQLITE_OK);
  // A text column keeps each value as written; an integer column would turn "00" into 0 and the
  // cases could no longer be told apart.
  sqlite3_exec(db, "drop table flag1; create table flag1 (id integer primary key, name text, type text);", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "insert into flag1 (name, type) values ('close', ?1);", -1, &statement, nullptr);
  sqlite3_bind_text(statement, 1, GetParam().stored, -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  // Finalized before the close, because sqlite3_close refuses to close a connection that still has
  // a statement.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  std::string close = "1";
  EXPECT_EQ(quitsWhenWindowCloses(store, close), GetParam().quits);
}

// "00" and " 0" equal zero as numbers but must not quit: the rule compares text.
INSTANTIATE_TEST_SUITE_P(Cases, CloseRuleTest,
                         ::testing::Values(CloseCase{"0", true}, CloseCase{"1", false}, CloseCase{"00", false},
                                           CloseCase{" 0", false}, CloseCase{"", false}));

}  // namespace
}  // namespace orvessa
