#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "publish/publish_namespace.h"

// Which devices' streams the publisher carries, as reloads of the config
// change the devices. A device a reload adds gets a stream from its first
// unacknowledged row on; one it removes keeps its stream until every row it
// saved is acknowledged, and only then is its retained status replaced by
// one saying it was removed. A device removed and added anew in one reload
// (its settings changed) is the same dataId, so the same stream and seqs:
// nothing of it is retired. Rows a removed device's last round commits
// late bring its stream back to retiring, so the removed status is the
// last message of it. The time is an argument: the set never reads a clock.
// The publisher's thread only.
namespace smd::publish {

class StreamSet {
 public:
  using Time = std::chrono::system_clock::time_point;
  enum class State {
    live,      // a device of the config applied now
    retiring,  // removed by a reload; rows of it may still go out
    removed,   // removed, every row acknowledged, the removed status due or sent
  };
  // What follow() changed.
  struct Change {
    std::vector<std::uint32_t> opened;    // new streams: read from their acknowledged seq
    std::vector<std::uint32_t> retiring;  // removed by this reload
    std::vector<std::uint32_t> resumed;   // removed before, in the config again
  };

  StreamSet() = default;
  explicit StreamSet(const std::vector<std::uint32_t>& data_ids);

  // The devices of the config applied at `now`, in any order.
  Change follow(const std::vector<std::uint32_t>& data_ids, Time now);

  // Whether the stream's rows are all done with, as the publisher sees it
  // (acknowledged or skipped up to the newest saved, none in flight): a
  // retiring stream that is done becomes removed, and true says its
  // removed status is due now; a removed stream that is not done (rows came
  // late) is retiring again.
  bool drained(std::uint32_t data_id, bool done);

  std::optional<State> state(std::uint32_t data_id) const;
  // When the reload that removed it was applied; nullopt for a live stream.
  std::optional<Time> removed_at(std::uint32_t data_id) const;
  // Every stream the publisher still carries, by dataId.
  std::vector<std::uint32_t> data_ids() const;

 private:
  struct Entry {
    State state = State::live;
    Time removed_at{};
  };
  std::map<std::uint32_t, Entry> entries_;
};

}  // namespace smd::publish
