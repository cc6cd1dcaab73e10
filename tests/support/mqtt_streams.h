#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/mqtt_broker.h"

// Each device's stream as the history saved it and as a subscriber got it.
namespace smd_test {

inline Json::Value parse_json(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "not JSON: " << text << ": " << errors;
  }
  return value;
}

using SeqsByDevice = std::map<std::uint32_t, std::set<std::int64_t>>;

// Rows of a query's first two integer columns, nothing while the host has
// not made the database yet: a host that starts is watched from outside.
inline std::vector<std::pair<std::int64_t, std::int64_t>> integer_pairs(const std::string& db,
                                                                        const char* sql) {
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        rows.emplace_back(sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return rows;
}

inline SeqsByDevice saved_seqs(const std::string& db) {
  SeqsByDevice seqs;
  for (const auto& [id, seq] :
       integer_pairs(db, "SELECT data_id, seq FROM records WHERE seq IS NOT NULL")) {
    seqs[static_cast<std::uint32_t>(id)].insert(seq);
  }
  return seqs;
}

// Each device's seq the broker acknowledged, as saved in the history.
inline std::map<std::uint32_t, std::int64_t> acked_seqs(const std::string& db) {
  std::map<std::uint32_t, std::int64_t> acked;
  for (const auto& [id, seq] : integer_pairs(db, "SELECT data_id, acked_seq FROM mqtt_progress")) {
    acked[static_cast<std::uint32_t>(id)] = seq;
  }
  return acked;
}

inline SeqsByDevice received_seqs(const MqttSubscriber& subscriber) {
  SeqsByDevice seqs;
  for (const ReceivedMessage& m : subscriber.messages()) {
    if (m.topic.size() < 7 || m.topic.compare(m.topic.size() - 7, 7, "/record") != 0) continue;
    const Json::Value v = parse_json(m.payload);
    seqs[v["dataId"].asUInt()].insert(v["seq"].asInt64());
  }
  return seqs;
}

// Every saved row of each device has arrived.
inline bool all_received(const MqttSubscriber& subscriber, const std::string& db) {
  const SeqsByDevice saved = saved_seqs(db);  // first: rows saved later cannot have arrived
  const SeqsByDevice got = received_seqs(subscriber);
  for (const auto& [id, seqs] : saved) {
    const auto found = got.find(id);
    if (found == got.end()) return false;
    for (std::int64_t seq : seqs) {
      if (found->second.count(seq) == 0) return false;
    }
  }
  return true;
}

// The payloads of one topic, in the order they came.
inline std::vector<Json::Value> payloads(const MqttSubscriber& subscriber,
                                         const std::string& topic) {
  std::vector<Json::Value> found;
  for (const ReceivedMessage& m : subscriber.messages()) {
    if (m.topic == topic) found.push_back(parse_json(m.payload));
  }
  return found;
}

}  // namespace smd_test
