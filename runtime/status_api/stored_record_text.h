#pragma once

#include "records/published_record.h"
#include "status_api/status_api_namespace.h"
#include "store/history_store.h"

namespace smd::status_api {

// A history row as the record it saved, with its receive time and restored
// mark: what the history command and the page's download write of it.
PublishedRecord record_of_row(const StoredRecord& row);

}  // namespace smd::status_api
