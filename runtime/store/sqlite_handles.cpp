#include "store/sqlite_handles.h"

#include <sqlite3.h>

namespace smd_runtime {

// close_v2: a connection whose statements are still being finalized is
// closed once the last of them goes, never left open.
void SqliteConnectionCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void SqliteStatementFinalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

}  // namespace smd_runtime
