// The metric registry's text must be what Prometheus reads: every family in
// one group under its HELP and TYPE, label values escaped, histograms
// cumulative. promtool, Prometheus's own checker, is the judge.
#include "base/metric_registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/host_process.h"

namespace {

using smd::base::MetricLabels;
using smd::base::MetricRegistry;
using smd::base::MetricText;

// promtool's exit status and findings for `text` (0: valid, no lint problem).
std::pair<int, std::string> promtool_check(const std::string& text) {
  TempFolder folder("smd-promtool");
  const std::string input = folder.write("metrics.txt", text);
  const std::string report = folder.file("report.txt");
  // The quotes keep each path one shell word, and 2>&1 puts what promtool writes to stderr into
  // the same report, so a failure can show it.
  const std::string command = "promtool check metrics < '" + input + "' > '" + report + "' 2>&1";
  // std::system gives a wait status, not the exit code, hence WEXITSTATUS below. When promtool is
  // not installed the shell exits with 127, which fails the test rather than passing it.
  const int raw = std::system(command.c_str());
  return {WEXITSTATUS(raw), read_file(report)};
}

}  // namespace

TEST(MetricRegistry, TextPassesPromtoolWithFamiliesGroupedAndLabelsEscaped) {
  MetricRegistry registry;
  // This family gets one sample from the registry itself and two more from the collector below;
  // all three must end up in one group.
  registry.counter("smd_test_events_total", "Events", {{"bus", "a"}}).add(3);
  registry.gauge("smd_test_level", "Level \\ with a backslash\nand a newline").set(0.25);
  registry.add_collector([](MetricText& out) {
    // Samples of one family, interleaved with another's.
    out.counter("smd_test_events_total", "Events", {{"bus", "quote \" back \\ nl \n"}}, 1);
    out.gauge("smd_test_other", "Other", {}, 7);
    // This arrives after a sample of smd_test_other, so writing samples in the order they come
    // would split the family.
    out.counter("smd_test_events_total", "Events", {{"bus", "c"}}, 2);
    // The bucket counts are given per bucket: 2 up to 0.1 and 1 more up to 1. The text must add
    // them up to 2 and 3, and the total of 4 leaves one observation above the last bound.
    out.histogram("smd_test_duration_seconds", "Durations", {{"bus", "a"}}, {0.1, 1}, {2, 1}, 1.5,
                  4);
  });
  const std::string text = registry.render();
  const auto [status, findings] = promtool_check(text);
  EXPECT_EQ(status, 0) << findings << "\n" << text;

  // In the label value the quote, the backslash and the newline each become two characters, so the
  // sample stays on one line.
  EXPECT_NE(text.find("smd_test_events_total{bus=\"quote \\\" back \\\\ nl \\n\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# HELP smd_test_level Level \\\\ with a backslash\\nand a newline\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("smd_test_level 0.25\n"), std::string::npos) << text;
  // Cumulative buckets; the observation over the last bound only in +Inf.
  EXPECT_NE(text.find("smd_test_duration_seconds_bucket{bus=\"a\",le=\"0.1\"} 2\n"
                      "smd_test_duration_seconds_bucket{bus=\"a\",le=\"1\"} 3\n"
                      "smd_test_duration_seconds_bucket{bus=\"a\",le=\"+Inf\"} 4\n"
                      "smd_test_duration_seconds_sum{bus=\"a\"} 1.5\n"
                      "smd_test_duration_seconds_count{bus=\"a\"} 4\n"),
            std::string::npos)
      << text;
  // Each search starts one past the last match, so the loop counts every TYPE line of the family;
  // a second one would mean the family was split.
  std::size_t types = 0;
  for (std::size_t at = text.find("# TYPE smd_test_events_total"); at != std::string::npos;
       at = text.find("# TYPE smd_test_events_total", at + 1)) {
    ++types;
  }
  EXPECT_EQ(types, 1u) << text;
}

TEST(MetricRegistry, SameNameAndLabelsGiveTheSameMetric) {
  MetricRegistry registry;
  const MetricLabels labels{{"data_id", "7"}};
  smd::base::Counter& first = registry.counter("smd_test_total", "T", labels);
  smd::base::Counter& again = registry.counter("smd_test_total", "T", labels);
  smd::base::Counter& other = registry.counter("smd_test_total", "T", {{"data_id", "8"}});
  EXPECT_EQ(&first, &again);
  EXPECT_NE(&first, &other);
  // add() counts one and add(2) goes through the other reference, so 3 shows that both reach the
  // same counter, while the one labelled 8 stays at 0.
  first.add();
  again.add(2);
  EXPECT_EQ(first.value(), 3u);
  EXPECT_EQ(other.value(), 0u);
}

TEST(MetricRegistry, NamesTheFormatCannotCarryAreRefused) {
  MetricRegistry registry;
  // A name may not start with a digit or hold a dash, and a label name may not start with two
  // underscores or hold a space.
  EXPECT_THROW(registry.counter("2fast_total", "x"), std::invalid_argument);
  EXPECT_THROW(registry.gauge("smd-dash", "x"), std::invalid_argument);
  EXPECT_THROW(registry.gauge("smd_ok", "x", {{"__reserved", "v"}}), std::invalid_argument);
  EXPECT_THROW(registry.gauge("smd_ok", "x", {{"bad label", "v"}}), std::invalid_argument);
  // One family, two types: refused at the scrape that would mix them.
  registry.gauge("smd_mixed", "x");
  // Adding the collector must succeed: its samples are only known when render() runs it, so that
  // is where the clash shows.
  registry.add_collector([](MetricText& out) { out.counter("smd_mixed", "x", {}, 1); });
  EXPECT_THROW(registry.render(), std::invalid_argument);
}
