#pragma once
// A settings file made from the seed SQL that ships with Orvessa, in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "app/core/settings_store.h"
#include "tests/support/temp_folder.h"

namespace orvessa::testing {

inline std::filesystem::path makeSeedSettings(const std::filesystem::path& folder) {
  std::filesystem::path file = folder / "Zozuv.db";
  std::string seed = talv::testing::readFile(std::filesystem::path(TALV_SOURCE_DIR) / "app/resources/zozuv_seed.sql");
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, seed.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  return file;
}

}  // namespace orvessa::testing
