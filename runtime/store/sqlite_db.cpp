/*
 * Wraps SQLite's C interface in a connection, prepared statements and a transaction that release
 * what they hold when destroyed. The throwing calls turn a failure into a StoreError made of the
 * connection's label, what was attempted and SQLite's reason; the _rc variants hand back the raw
 * code, which sqlite_busy and sqlite_full can sort. A query keeps a pointer to its SqliteDb, so
 * that object must stay in place for as long as the query is used.
 */
#include "store/sqlite_db.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace smd::store {

void SqliteDb::Closer::operator()(sqlite3* db) const {
  // close_v2: a connection whose statements are still being finalized is
  // closed once the last of them goes, never left open.
  sqlite3_close_v2(db);
}

SqliteDb SqliteDb::open(const std::string& path, Mode mode, int busy_timeout_ms,
                        const std::string& label) {
  // Without SQLite's own mutex on the connection, callers must keep two threads from using it at
  // the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case Mode::create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case Mode::write:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Mode::read:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually gives back a handle even when opening fails. Owning it before the check lets
  // fail read its message and still closes it when the exception leaves.
  SqliteDb db;
  db.db_.reset(raw);
  db.label_ = label;
  if (rc != SQLITE_OK) {
    db.fail(mode == Mode::create
                ? "cannot open or create (check that its directory exists and is writable)"
                : "cannot open");
  }
  // From here on result codes carry extra detail above the low byte, hence the masks with 0xFF
  // wherever a primary code is compared.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return db;
}

int SqliteDb::exec_rc(const std::string& sql) noexcept {
  return sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
}

void SqliteDb::exec(const std::string& sql, const std::string& what) {
  if (exec_rc(sql) != SQLITE_OK) fail(what);
}

// Reads the first column of the first row. No row gives an empty string, and so does NULL.
std::string SqliteDb::text_of(const std::string& sql, const std::string& what) {
  SqliteQuery query(*this, sql);
  return query.step(what) ? query.text(0) : std::string();
}

// No row gives 0, and so does NULL, which SQLite converts to 0.
std::int64_t SqliteDb::integer_of(const std::string& sql, const std::string& what) {
  SqliteQuery query(*this, sql);
  return query.step(what) ? query.integer(0) : 0;
}

void SqliteDb::set_busy_timeout(int ms) noexcept { sqlite3_busy_timeout(db_.get(), ms); }

std::string SqliteDb::reason() const {
  sqlite3* db = db_.get();
  if (db == nullptr) return "out of memory";
  std::string text = sqlite3_errmsg(db);
  const int primary = sqlite3_errcode(db) & 0xFF;
  // The system's error number is asked for only after failures that can come from the operating
  // system; for others it could be left over from something unrelated.
  const bool from_system =
      primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN;
  const int system_error = from_system ? sqlite3_system_errno(db) : 0;
  if (system_error != 0 && text.find(std::strerror(system_error)) == std::string::npos) {
    text += std::string(" (") + std::strerror(system_error) + ')';
  }
  return text;
}

int SqliteDb::extended_code() const noexcept {
  return db_ ? sqlite3_extended_errcode(db_.get()) : SQLITE_NOMEM;
}

void SqliteDb::fail(const std::string& what) const {
  throw StoreError(label_ + ": " + what + ": " + reason());
}

void SqliteQuery::Finalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

SqliteQuery::SqliteQuery(SqliteDb& db, const std::string& sql) : db_(&db) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr);
  statement_.reset(raw);
  if (rc != SQLITE_OK) db.fail("cannot read its tables (is this a history database?)");
}

SqliteQuery& SqliteQuery::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_.get(), index, value);
  return *this;
}

SqliteQuery& SqliteQuery::bind(int index, double value) {
  sqlite3_bind_double(statement_.get(), index, value);
  return *this;
}

SqliteQuery& SqliteQuery::bind(int index, const std::optional<double>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

SqliteQuery& SqliteQuery::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

SqliteQuery& SqliteQuery::bind_text(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy during the call, so the caller's string may go
  // away before the step.
  sqlite3_bind_text(statement_.get(), index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

SqliteQuery& SqliteQuery::bind_blob(int index, const void* data, std::size_t length) {
  // A zero-length blob is still a blob, not NULL.
  sqlite3_bind_blob64(statement_.get(), index, data != nullptr ? data : "", length,
                      SQLITE_TRANSIENT);
  return *this;
}

SqliteQuery& SqliteQuery::bind_null(int index) {
  sqlite3_bind_null(statement_.get(), index);
  return *this;
}

int SqliteQuery::step_rc() noexcept { return sqlite3_step(statement_.get()); }

bool SqliteQuery::step(const std::string& what) {
  const int rc = step_rc();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The reason is copied before the reset, as later calls on the connection may replace its
  // message. The reset leaves the statement ready for another use after the throw.
  const std::string reason = db_->reason();
  reset();
  throw StoreError(db_->label() + ": " + what + ": " + reason);
}

// sqlite3_reset alone keeps the bound values. Clearing them makes a parameter that is not bound
// again NULL instead of the previous use's value.
void SqliteQuery::reset() noexcept {
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
}

// Ask this before reading the column as another type: SQLite leaves the reported type undefined
// after a conversion.
bool SqliteQuery::is_null(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::int64_t SqliteQuery::integer(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

double SqliteQuery::real(int column) const {
  return sqlite3_column_double(statement_.get(), column);
}

std::string SqliteQuery::text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_.get(), column);
  if (text == nullptr) return {};
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its size. Passing it explicitly keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column)));
}

std::string SqliteQuery::blob(int column) const {
  const void* blob = sqlite3_column_blob(statement_.get(), column);
  // SQLite returns a null pointer for a zero-length blob as well, so it reads the same as NULL
  // here.
  if (blob == nullptr) return {};
  return std::string(static_cast<const char*>(blob),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column)));
}

SqliteTransaction::~SqliteTransaction() {
  // Reached with open_ set when an exception skipped the commit or the commit failed. If SQLite
  // has already rolled back by itself, this only returns an error, which is ignored.
  if (open_) db_.exec_rc("ROLLBACK");
}

int SqliteTransaction::begin_rc() noexcept {
  // IMMEDIATE takes the write lock at the start, so any wait for another writer happens here,
  // within the busy timeout, and not at a later write.
  const int rc = db_.exec_rc("BEGIN IMMEDIATE");
  open_ = rc == SQLITE_OK;
  return rc;
}

int SqliteTransaction::commit_rc() noexcept {
  const int rc = db_.exec_rc("COMMIT");
  // A failed COMMIT leaves the transaction open: the destructor rolls it back.
  if (rc == SQLITE_OK) open_ = false;
  return rc;
}

void SqliteTransaction::begin(const std::string& what) {
  if (begin_rc() != SQLITE_OK) db_.fail(what);
}

void SqliteTransaction::commit(const std::string& what) {
  if (commit_rc() != SQLITE_OK) db_.fail(what);
}

// Extended codes count too: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF gives 5, SQLITE_BUSY.
bool sqlite_busy(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool sqlite_full(const SqliteDb& db, int rc) {
  const int primary = rc & 0xFF;
  if (primary == SQLITE_FULL) return true;
  if (primary != SQLITE_IOERR || db.get() == nullptr) return false;
  // A full disk can also surface as an I/O error; the system's number then tells no space, an
  // exceeded quota or the file size limit from other faults.
  const int system_error = sqlite3_system_errno(db.get());
  return system_error == ENOSPC || system_error == EDQUOT || system_error == EFBIG;
}

}  // namespace smd::store
