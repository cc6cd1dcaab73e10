/*
 * Packs each piece of console text with its device and time into one entry for the LineWriter
 * base, and supplies the renderer that turns entries back into stamped lines. The renderer splits
 * an entry into lines and counts repeats per device and text, writing a repeated line only when
 * its report is due. Repeats still held back come out in finish(). Times are taken from the entry,
 * not from the moment of rendering.
 */
#include "output/device_log.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "base/log.h"
#include "base/rate_limited_report.h"
#include "output/output_file.h"
#include "records/record_time.h"

namespace smd::output {
namespace {

// Distinct lines whose repeats are counted; a device printing ever new
// texts gets the rest written as they come, uncounted.
constexpr std::size_t kMaxCountedLines = 4096;

// Travels as raw bytes ahead of the text and is copied out with memcpy, as an entry's bytes need
// not be aligned. The separate flag keeps device 0 apart from no device.
struct ConsoleHead {
  std::uint32_t origin;
  std::uint8_t has_origin;
  std::int64_t time_ms;
};

// The time text of one second serves every line written in it, with its
// milliseconds put in: most lines of a busy log share their second.
class ClockTexts {
 public:
  // The returned reference is to the cached text, which the next call overwrites.
  const std::string& at(std::int64_t time_ms) {
    std::int64_t second = time_ms / 1000;
    std::int64_t ms = time_ms % 1000;
    // Division rounds toward zero, so times before 1970 need a correction: -1 gives second 0 and
    // ms -1, which becomes second -1 and ms 999.
    if (ms < 0) {
      ms += 1000;
      --second;
    }
    // The length test forces the first build, when the text is empty but second_ already equals
    // second 0.
    if (second != second_ || text_.size() < kMsAt + 3) {
      text_ = clock_text(SystemClock::time_point(std::chrono::seconds(second)));
      second_ = second;
    }
    // A text without a '.' in the expected place is left as it came. Otherwise three digits are
    // overwritten, 7 ms as "007".
    if (text_.size() >= kMsAt + 3 && text_[kMsAt - 1] == '.') {
      text_[kMsAt] = static_cast<char>('0' + ms / 100);
      text_[kMsAt + 1] = static_cast<char>('0' + ms / 10 % 10);
      text_[kMsAt + 2] = static_cast<char>('0' + ms % 10);
    }
    return text_;
  }

 private:
  // "2026-12-18T16:00:58.123+01:00": the milliseconds' place.
  static constexpr std::size_t kMsAt = 20;
  std::int64_t second_ = 0;
  std::string text_;
};

class ConsoleLines : public EntryRenderer {
 public:
  ConsoleLines(std::chrono::milliseconds repeat_interval, bool as_diagnostics)
      : repeat_interval_(repeat_interval), as_diagnostics_(as_diagnostics) {}

  void render(std::string_view entry, std::string& out) override {
    ConsoleHead head;
    if (entry.size() < sizeof head) return;
    std::memcpy(&head, entry.data(), sizeof head);
    std::optional<std::uint32_t> origin;
    if (head.has_origin) origin = head.origin;
    std::string_view text = entry.substr(sizeof head);
    // A final newline adds no empty line: "a\nb\n" gives "a" and "b", while a lone "\n" gives one
    // empty line.
    while (!text.empty()) {
      const std::size_t newline = text.find('\n');
      const std::string_view line = text.substr(0, newline);
      text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
      render_line(origin, head.time_ms, line, out);
    }
  }

  // Without this, repeats since a line's last report would go uncounted in the log. Each is
  // stamped with the time it was last seen.
  void finish(std::string& out) override {
    for (auto& [origin, lines] : counted_) {
      for (auto& [line, counted] : lines) {
        const std::uint64_t kept = counted.report.cleared();
        if (kept > 0) write(origin, counted.last_ms, line, kept, out);
      }
    }
  }

 private:
  struct Counted {
    RateLimitedReport report;
    std::int64_t last_ms = 0;
  };
  // Per device (none first), per text; looked up by the text as it is.
  using Lines = std::map<std::string, Counted, std::less<>>;

  void render_line(const std::optional<std::uint32_t>& origin, std::int64_t time_ms,
                   std::string_view line, std::string& out) {
    // The same text from two devices is counted separately.
    Lines& lines = counted_[origin];
    auto found = lines.find(line);
    if (found == lines.end()) {
      // The limit spans all devices, and counted lines are never removed. Once it is reached,
      // lines already known are still counted; only new texts bypass the counting.
      if (tracked_ >= kMaxCountedLines) return write(origin, time_ms, line, 0, out);
      found =
          lines.emplace(std::string(line), Counted{RateLimitedReport(repeat_interval_), 0}).first;
      ++tracked_;
    }
    Counted& counted = found->second;
    counted.last_ms = time_ms;
    // The entries' own times pace the reports, whatever the writer's delay.
    const RateLimitedReport::Verdict verdict = counted.report.occurred(
        "", RateLimitedReport::Clock::time_point(std::chrono::milliseconds(time_ms)));
    if (verdict.report) write(origin, time_ms, line, verdict.kept_back, out);
  }

  void write(const std::optional<std::uint32_t>& origin, std::int64_t time_ms,
             std::string_view line, std::uint64_t kept_back, std::string& out) {
    if (as_diagnostics_) {
      out += diagnostic_line_head(LogLevel::info, times_.at(time_ms));
    } else {
      out += times_.at(time_ms);
      out += ' ';
    }
    if (origin) {
      out += "device ";
      out += std::to_string(*origin);
      out += ": ";
    }
    out.append(line.data(), line.size());
    // With 41 repeats held back, a line ends in " (41 more times)"; with none it stays as the
    // device wrote it.
    if (kept_back > 0) out += " (" + std::to_string(kept_back) + " more times)";
    out += '\n';
  }

  const std::chrono::milliseconds repeat_interval_;
  const bool as_diagnostics_;
  std::map<std::optional<std::uint32_t>, Lines> counted_;
  std::size_t tracked_ = 0;
  ClockTexts times_;
};

}  // namespace

std::shared_ptr<DeviceLog> DeviceLog::open(const std::string& path, DeviceLogOptions options) {
  return std::make_shared<DeviceLog>("device log " + path, open_output_file(path, "device log"),
                                     options);
}

DeviceLog::DeviceLog(std::string name, UniqueFd fd, DeviceLogOptions options)
    : LineWriter(std::move(name), std::move(fd), options.writer, {},
                 std::make_unique<ConsoleLines>(options.repeat_interval, options.as_diagnostics)) {}

void DeviceLog::write_console(std::optional<std::uint32_t> origin, std::int64_t time_ms,
                              std::string_view lines) {
  ConsoleHead head{};
  head.origin = origin.value_or(0);
  head.has_origin = origin ? 1 : 0;
  head.time_ms = time_ms;
  // The last argument is the number of lines in the entry, found by counting newlines: "a\nb\n"
  // passes 2.
  write_entry(std::string_view(reinterpret_cast<const char*>(&head), sizeof head), lines,
              static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n')));
}

}  // namespace smd::output
