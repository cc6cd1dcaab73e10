/*
 * Answers two history URLs: it parses the query into a data id and a span, asks HistorySource for
 * the rows and writes the outcome to an HttpAnswer. Both handlers use the same parser and the same
 * refusals, so they accept and reject alike. The chart's JSON is built whole in memory before it
 * is sent, while the CSV goes out line by line as it is read. add_history_routes() registers both
 * handlers to run off the server's loop.
 */
#include "metrics/history_routes.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "metrics/history_source.h"
#include "metrics/http_server.h"

namespace smd::metrics {

namespace {

// A query that passed the parser. span_text keeps the client's spelling, which span_of() has
// limited to three values, so it can go into the download's file name.
struct HistoryQuery {
  std::uint32_t data_id = 0;
  std::string span_text;
  std::chrono::milliseconds span{0};
};

constexpr const char* kUsage = "expected ?device=DATA_ID&span=1h|1d|1w";

// The match is exact, case included: "1H" and "2h" give nothing. "1w" is 24 * 7 = 168 hours, or
// 604800000 ms.
std::optional<std::chrono::milliseconds> span_of(const std::string& text) {
  using namespace std::chrono;
  if (text == "1h") return duration_cast<milliseconds>(hours(1));
  if (text == "1d") return duration_cast<milliseconds>(hours(24));
  if (text == "1w") return duration_cast<milliseconds>(hours(24 * 7));
  return std::nullopt;
}

// Both parameters, each once, nothing else; `why` says what is wrong.
std::optional<HistoryQuery> parse_history_query(const std::string& query, std::string& why) {
  HistoryQuery parsed;
  bool have_device = false;
  bool have_span = false;
  std::size_t at = 0;
  // With <= an empty query or a trailing & still yields one empty pair, which the last branch
  // refuses. For "device=7&span=1h" the first pair ends at 8 and `at` becomes 9; the second ends
  // at 16, the size, so `at` becomes 17 and the loop stops.
  while (at <= query.size()) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    at = end + 1;
    const auto equals = pair.find('=');
    // Without an equals sign `equals` is npos, so the whole pair becomes the name and the value
    // stays empty.
    const std::string name = pair.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
    // A second device fails this test because have_device is set, and falls through to the last
    // branch like an unknown name.
    if (name == "device" && !have_device) {
      // Ten digits are enough for 4294967295, so the length bound keeps strtoull far from
      // overflow; 4294967296 also has ten digits and is caught by the comparison. The digit check
      // is needed because strtoull itself would accept signs and leading spaces.
      if (value.empty() || value.size() > 10 ||
          value.find_first_not_of("0123456789") != std::string::npos ||
          std::strtoull(value.c_str(), nullptr, 10) > UINT32_MAX) {
        why = "device: a data id (0..4294967295) is expected; " + std::string(kUsage);
        return std::nullopt;
      }
      parsed.data_id = static_cast<std::uint32_t>(std::strtoull(value.c_str(), nullptr, 10));
      have_device = true;
    } else if (name == "span" && !have_span) {
      const auto span = span_of(value);
      if (!span) {
        why = "span: one of 1h, 1d, 1w is expected; " + std::string(kUsage);
        return std::nullopt;
      }
      parsed.span = *span;
      parsed.span_text = value;
      have_span = true;
    } else {
      why = kUsage;
      return std::nullopt;
    }
  }
  // Catches a query whose pairs were all good but which lacks one of the two, such as "device=7".
  if (!have_device || !have_span) {
    why = kUsage;
    return std::nullopt;
  }
  return parsed;
}

HttpResponse text_answer(int status, const std::string& text) {
  HttpResponse response;
  response.status = status;
  response.body = text + "\n";
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

// Rule out Found::yes before calling this: whatever is neither starting nor no_device is answered
// as 409, history off.
HttpResponse refusal(HistorySource::Found found, std::uint32_t data_id) {
  if (found == HistorySource::Found::starting) {
    HttpResponse starting = text_answer(
        503,
        "smd-host is starting: its devices and history are being set up; ask again in a moment");
    starting.headers.emplace_back("Retry-After", "1");
    return starting;
  }
  if (found == HistorySource::Found::no_device) {
    return text_answer(404, "device " + std::to_string(data_id) +
                                " is not in this run's config: pick a data id the page lists");
  }
  return text_answer(409,
                     "the history is off: start the run with --history FILE to keep one, "
                     "then the chart and the download read from it");
}

// A data answer: nothing in it is to run, and nothing of it is cached.
void add_data_headers(HttpResponse& response) {
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("Content-Security-Policy", "default-src 'none'");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
}

void answer_chart(const HistorySource& history, const HttpRequest& request, HttpAnswer& answer) {
  std::string why;
  const std::optional<HistoryQuery> query = parse_history_query(request.query, why);
  if (!query) return answer.send(text_answer(400, why));
  HttpResponse response;
  // If the client goes during the read, the JSON may be incomplete, but the channel is cancelled
  // by then, so its put() drops the answer instead of sending it.
  const HistorySource::Found found = history.chart_json(
      query->data_id, query->span, [&answer] { return !answer.cancelled(); }, response.body);
  if (found != HistorySource::Found::yes) return answer.send(refusal(found, query->data_id));
  response.content_type = "application/json";
  add_data_headers(response);
  answer.send(response);
}

// Streamed as the rows are read: the head goes out with the first line, so
// a refusal can still be answered as one until then.
void answer_csv(const HistorySource& history, const HttpRequest& request, HttpAnswer& answer) {
  std::string why;
  const std::optional<HistoryQuery> query = parse_history_query(request.query, why);
  if (!query) return answer.send(text_answer(400, why));
  const HistorySource::Found found =
      history.csv_lines(query->data_id, query->span, [&](const std::string& line) {
        if (!answer.started()) {
          HttpResponse head;
          head.content_type = "text/csv; charset=utf-8";
          add_data_headers(head);
          // Only digits and the span's own letters: nothing from outside.
          head.headers.emplace_back("Content-Disposition", "attachment; filename=\"device-" +
                                                               std::to_string(query->data_id) +
                                                               "-" + query->span_text + ".csv\"");
          // Returning false here or from write() stops the reading, so no more rows are fetched
          // for a client that is gone.
          if (!answer.begin(head)) return false;
        }
        return answer.write(line);
      });
  // csv_lines() calls back only after device and history are found, so on a refusal nothing has
  // been started and send() still works. After a begin() it would do nothing.
  if (found != HistorySource::Found::yes) answer.send(refusal(found, query->data_id));
}

}  // namespace

void add_history_routes(HttpServer& server, const HistorySource& history) {
  // The lambda holds `history` by reference for as long as the server keeps the route.
  server.route_off_loop("/api/v1/history", [&history](const HttpRequest& r, HttpAnswer& a) {
    answer_chart(history, r, a);
  });
  server.route_off_loop("/api/v1/history.csv", [&history](const HttpRequest& r, HttpAnswer& a) {
    answer_csv(history, r, a);
  });
}

}  // namespace smd::metrics
