#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "store/store_namespace.h"

struct sqlite3;
struct sqlite3_stmt;

// The one thin layer over SQLite's C API that the history and the outbox
// use: a connection opened with its pragmas and busy timeout, statements
// with bind/step/column, and a transaction that rolls back unless it was
// committed. Failures throw StoreError naming the database and SQLite's
// (and the system's) reason.
namespace smd::store {

class SqliteDb {
 public:
  enum class Mode { create, write, read };

  // `label` starts every message: "history database /var/lib/h.db".
  static SqliteDb open(const std::string& path, Mode mode, int busy_timeout_ms,
                       const std::string& label);
  SqliteDb() = default;
  SqliteDb(SqliteDb&&) noexcept = default;
  SqliteDb& operator=(SqliteDb&&) noexcept = default;

  sqlite3* get() const { return db_.get(); }
  const std::string& label() const { return label_; }

  // The return code, for callers that tell a lock from a failure.
  int exec_rc(const std::string& sql) noexcept;
  // Throws "<label>: <what>: <reason>".
  void exec(const std::string& sql, const std::string& what);
  // The first column of the first row of a pragma or query, as text/integer.
  std::string text_of(const std::string& sql, const std::string& what);
  std::int64_t integer_of(const std::string& sql, const std::string& what);

  void set_busy_timeout(int ms) noexcept;
  // SQLite's text plus the system's cause when there is one ("disk I/O
  // error" alone does not tell a full disk from a pulled card).
  std::string reason() const;
  int extended_code() const noexcept;
  [[noreturn]] void fail(const std::string& what) const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Closer> db_;
  std::string label_;
};

class SqliteQuery {
 public:
  SqliteQuery() = default;
  SqliteQuery(SqliteDb& db, const std::string& sql);
  SqliteQuery(SqliteQuery&&) noexcept = default;
  SqliteQuery& operator=(SqliteQuery&&) noexcept = default;

  // Parameters are numbered from 1.
  SqliteQuery& bind(int index, std::int64_t value);
  SqliteQuery& bind(int index, double value);
  SqliteQuery& bind(int index, const std::optional<double>& value);
  SqliteQuery& bind(int index, const std::optional<std::int64_t>& value);
  SqliteQuery& bind_text(int index, const std::string& value);
  SqliteQuery& bind_blob(int index, const void* data, std::size_t length);
  SqliteQuery& bind_null(int index);

  // True with a row, false when done; throws on anything else, `what`
  // naming what was being done.
  bool step(const std::string& what);
  // The raw return code, for callers that tell a lock from a failure.
  int step_rc() noexcept;
  // Ready to run again with new parameters.
  void reset() noexcept;

  bool is_null(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::string blob(int column) const;

  sqlite3_stmt* get() const { return statement_.get(); }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  SqliteDb* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

// BEGIN IMMEDIATE (the write lock now, so a lock is met here and nowhere
// later in the transaction); rolled back by the destructor unless committed.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDb& db) : db_(db) {}
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  int begin_rc() noexcept;
  int commit_rc() noexcept;
  void begin(const std::string& what);
  void commit(const std::string& what);

 private:
  SqliteDb& db_;
  bool open_ = false;
};

// SQLITE_BUSY or SQLITE_LOCKED: another connection holds the lock.
bool sqlite_busy(int rc);
// SQLITE_FULL, or an I/O error the system gave as ENOSPC/EDQUOT/EFBIG.
bool sqlite_full(const SqliteDb& db, int rc);

}  // namespace smd::store
