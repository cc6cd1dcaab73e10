#pragma once

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

// Owners of SQLite's C handles, for every connection the runtime opens.
namespace smd_runtime {

struct SqliteConnectionCloser {
  void operator()(sqlite3* db) const;
};
struct SqliteStatementFinalizer {
  void operator()(sqlite3_stmt* statement) const;
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteConnectionCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

}  // namespace smd_runtime
