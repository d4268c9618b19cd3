/*
 * Reads and changes the rows of table flag1, with the public methods supplying the SQL and a small
 * callback. Changes go through runChange, whose callback binds the parameters; reads go through
 * runQuery, whose callback receives the rows. Both open the database anew, so a store holds no
 * connection between calls. Changes and most reads report only true or false, while selectUser can
 * also pass out a failure text in the form that logUnreadableSettings prints.
 */
#include "app/core/settings_store.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "app/core/diagnostics.h"

namespace orvessa {
namespace {

// SQLite refuses to close a connection that still has unfinalized statements, so a Statement is
// declared after its Database and is therefore destroyed first.
struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Where an operation's failure is told: the step that failed and SQLite's own message, behind the file's name.
// The message is escaped as log lines escape outside text: it quotes names from the file's schema.
class Failure {
 public:
  // Keeps a reference to the path, so the path must outlive this object. A null text turns set()
  // into a no-op.
  Failure(const std::filesystem::path& file, std::string* text) : file_(file), text_(text) {}
  void set(const char* step, const char* sqliteMessage) const {
    if (!text_) return;
    *text_ = "the settings database " + file_.string() + ": " + step +
             " (SQLite: " + shownInLog(sqliteMessage, kLongestLoggedText) + ")";
  }

 private:
  const std::filesystem::path& file_;
  std::string* text_;
};

// The file must already exist: opening never creates an empty database in place of the shipped one.
Database openDatabase(const std::filesystem::path& file, const Failure& failure) {
  sqlite3* raw = nullptr;
  // A path that is itself a symbolic link is refused. SQLite reads the content late: a file that
  // is not a database can open here and fails only when a statement is prepared.
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Owned before the result is looked at, because SQLite usually hands out a handle even when
  // opening fails, and that handle has to be closed too.
  Database db(raw);
  if (rc != SQLITE_OK) {
    // The handle is null only when SQLite could not allocate it; then the text comes from the code
    // alone. The message belongs to the handle, so it is read before the reset.
    failure.set("it cannot be opened", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    // Callers test for null, so a handle that failed to open must not be returned.
    db.reset();
  }
  return db;
}

// Said in the customer's words: the table is named for what it holds, not by its name in the file.
constexpr const char* kTableUnreadable = "its settings table cannot be read";

Statement prepare(sqlite3* db, const char* sql, const Failure& failure) {
  sqlite3_stmt* raw = nullptr;
  // Preparing already reads the schema, so a missing table or column fails here and not at the
  // first step.
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    failure.set(kTableUnreadable, sqlite3_errmsg(db));
    return nullptr;
  }
  return Statement(raw);
}

bool bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  // The length is passed because a string_view need not end in a zero byte, and SQLITE_TRANSIENT
  // makes SQLite copy the text, so the view may end before the statement runs.
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
         SQLITE_OK;
}

// The whole text has to be the number: "12x" stops at the x, leaves `end` short of the text's end
// and gives false, as does a value beyond 64 bits.
bool bindInteger(sqlite3_stmt* statement, int index, std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() &&
         sqlite3_bind_int64(statement, index, value) == SQLITE_OK;
}

// Runs a statement that changes rows. The binder fills its parameters.
bool runChange(const std::filesystem::path& file, const char* sql,
               const std::function<bool(sqlite3_stmt*)>& bind) {
  const Failure unreported(file, nullptr);
  Database db = openDatabase(file, unreported);
  if (!db) return false;
  Statement statement = prepare(db.get(), sql, unreported);
  if (!statement || !bind(statement.get())) return false;
  // A statement that matches no row also ends in SQLITE_DONE, so true means that it ran, not that
  // a row changed. A locked file or a broken constraint gives false.
  return sqlite3_step(statement.get()) == SQLITE_DONE;
}

// Runs a query and hands each row's "name" and "type" columns (by column name) to the reader.
using RowReader = std::function<void(const std::string& name, const std::string& type)>;

bool runQuery(const std::filesystem::path& file, const char* sql, const RowReader& reader,
              std::string* failureText = nullptr) {
  const Failure failure(file, failureText);
  Database db = openDatabase(file, failure);
  if (!db) return false;
  Statement statement = prepare(db.get(), sql, failure);
  if (!statement) return false;
  // -1 stands for a column that the result lacks; its text is then empty. Looking columns up by
  // name keeps "select *" independent of their order in the table.
  int nameColumn = -1;
  int typeColumn = -1;
  for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
    const char* column = sqlite3_column_name(statement.get(), i);
    if (column && std::strcmp(column, "name") == 0) nameColumn = i;
    if (column && std::strcmp(column, "type") == 0) typeColumn = i;
  }
  auto text = [&](int column) -> std::string {
    if (column < 0) return {};
    // SQLite converts an integer to text here, so a stored 7 arrives as "7", and NULL gives a null
    // pointer, read as "". The pointer holds only until the next step, hence the copy into a
    // string.
    const unsigned char* value = sqlite3_column_text(statement.get(), column);
    return value ? reinterpret_cast<const char*>(value) : "";
  };
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) reader(text(nameColumn), text(typeColumn));
  // Rows read before an error have already gone to the reader, so a false result can leave the
  // caller's data partly filled.
  if (rc != SQLITE_DONE) failure.set(kTableUnreadable, sqlite3_errmsg(db.get()));
  return rc == SQLITE_DONE;
}

// Reads a number the way the C library's atoi would, without its overflow: leading digits, else 0.
int leadingNumber(const std::string& text) {
  // "12abc" gives 12, "abc" gives 0, and 99999999999 is held at INT32_MAX.
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int>(value);
}

}  // namespace

// "-5" passes; "", "+5", "5 " and 9223372036854775808, one past the largest 64-bit value, do not.
bool isDecimalInteger(std::string_view text) {
  long long value = 0;
  if (text.empty() || text.front() == '+') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool SettingsStore::modifyType(std::string_view name, std::string_view value) const {
  if (!isDecimalInteger(value)) return false;
  // The value is ?1 and the name ?2 here, the reverse of addValue, so the bind order must follow
  // each statement's own text.
  return runChange(file_, "update flag1 set type = ?1 where name = ?2;", [&](sqlite3_stmt* s) {
    return bindInteger(s, 1, value) && bindText(s, 2, name);
  });
}

bool SettingsStore::addValue(std::string_view name, std::string_view value) const {
  if (!isDecimalInteger(value)) return false;
  return runChange(file_, "insert into flag1 (name, type) values (?1, ?2);", [&](sqlite3_stmt* s) {
    return bindText(s, 1, name) && bindInteger(s, 2, value);
  });
}

bool SettingsStore::deleteUser(std::string_view id) const {
  return runChange(file_, "delete from flag1 where id = ?1;", [&](sqlite3_stmt* s) { return bindText(s, 1, id); });
}

// The map is not cleared first: names it already holds stay unless a row replaces them, so a
// caller can fill in defaults beforehand.
bool SettingsStore::selectUser(SettingsRows& rows, std::string* failure) const {
  return runQuery(
      file_, "select * from flag1;", [&](const std::string& name, const std::string& type) { rows[name] = type; },
      failure);
}

bool SettingsStore::selectLastKey(SettingsRows& rows) const {
  return runQuery(file_, "select * from flag1 where name is 'last_keytype';",
                  [&](const std::string& name, const std::string& type) { rows[name] = type; });
}

bool SettingsStore::readClose(std::string& value) const {
  return runQuery(file_, "select * from flag1 where name is 'close';",
                  [&](const std::string&, const std::string& type) { value = type; });
}

bool SettingsStore::readLastKeytype(int& value) const {
  return runQuery(file_, "select * from flag1 where name is 'last_keytype';",
                  [&](const std::string&, const std::string& type) { value = leadingNumber(type); });
}

// Only the latest failure is remembered: A, A, B, A writes three lines. The mutex covers both the
// comparison and the writing, so threads that fail together do not repeat a line.
void logUnreadableSettings(const std::string& failure) {
  static std::mutex mutex;
  static std::string last;
  std::lock_guard lock(mutex);
  if (failure == last) return;
  last = failure;
  std::fprintf(stderr, "orvessa: %s; the settings tab shows the shipped settings\n", failure.c_str());
  std::fflush(stderr);
}

}  // namespace orvessa
