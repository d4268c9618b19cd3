#include "app/core/settings_store.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace orvessa {
namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The file must already exist: opening never creates an empty database in place of the shipped one.
Database openDatabase(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) db.reset();
  return db;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return Statement(raw);
}

bool bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
         SQLITE_OK;
}

bool bindInteger(sqlite3_stmt* statement, int index, std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() &&
         sqlite3_bind_int64(statement, index, value) == SQLITE_OK;
}

// Runs a statement that changes rows. The binder fills its parameters.
bool runChange(const std::filesystem::path& file, const char* sql,
               const std::function<bool(sqlite3_stmt*)>& bind) {
  Database db = openDatabase(file);
  if (!db) return false;
  Statement statement = prepare(db.get(), sql);
  if (!statement || !bind(statement.get())) return false;
  return sqlite3_step(statement.get()) == SQLITE_DONE;
}

// Runs a query and hands each row's "name" and "type" columns (by column name) to the reader.
using RowReader = std::function<void(const std::string& name, const std::string& type)>;

bool runQuery(const std::filesystem::path& file, const char* sql, const RowReader& reader) {
  Database db = openDatabase(file);
  if (!db) return false;
  Statement statement = prepare(db.get(), sql);
  if (!statement) return false;
  int nameColumn = -1;
  int typeColumn = -1;
  for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
    const char* column = sqlite3_column_name(statement.get(), i);
    if (column && std::strcmp(column, "name") == 0) nameColumn = i;
    if (column && std::strcmp(column, "type") == 0) typeColumn = i;
  }
  auto text = [&](int column) -> std::string {
    if (column < 0) return {};
    const unsigned char* value = sqlite3_column_text(statement.get(), column);
    return value ? reinterpret_cast<const char*>(value) : "";
  };
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) reader(text(nameColumn), text(typeColumn));
  return rc == SQLITE_DONE;
}

// Reads a number the way the C library's atoi would, without its overflow: leading digits, else 0.
int leadingNumber(const std::string& text) {
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int>(value);
}

}  // namespace

bool isDecimalInteger(std::string_view text) {
  long long value = 0;
  if (text.empty() || text.front() == '+') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool SettingsStore::modifyType(std::string_view name, std::string_view value) const {
  if (!isDecimalInteger(value)) return false;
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

bool SettingsStore::selectUser(SettingsRows& rows) const {
  return runQuery(file_, "select * from flag1;",
                  [&](const std::string& name, const std::string& type) { rows[name] = type; });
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

}  // namespace orvessa
