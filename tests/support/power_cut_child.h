#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/power_cut_vfs.h"

// Runs a piece of work in a forked child whose SQLite files go through the
// power-cut VFS, and cuts the power at a chosen write. The work tells the
// parent what it has done (the commits it was told of) through a pipe,
// one line at a time: whatever the child printed before the cut, the
// parent knows it was done before the power went.
namespace smd_test {

// One line to the parent; any thread, never through SQLite.
using PowerCutReport = std::function<void(const std::string& line)>;

struct PowerCutRun {
  enum class End { cut, finished, failed } end = End::failed;
  std::uint64_t writes = 0;          // of a run that finished: every write it made
  std::vector<std::string> reports;  // the work's lines, in order
  std::string failure;               // why a failed run failed
};

namespace power_cut_detail {

inline void send_line(int fd, const std::string& line) {
  const std::string text = line + '\n';
  // One write per line below the pipe's atomic size: lines of two threads do not mix.
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n <= 0) ::_exit(4);
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace power_cut_detail

// A child started with its power to be cut; finish() waits for it.
struct PowerCutChild {
  pid_t pid = -1;
  int output = -1;  // the read end of its pipe
  std::string failure;
};

// Where the power goes (write 0: never, the work runs to its end) and, with
// a seed, what the disk had written of the rest (PowerCutVfs::cut_at).
struct PowerCutPlan {
  std::uint64_t write = 0;
  std::optional<std::uint32_t> scatter_seed;
};

// Call with no other thread running: the child forks from this one.
inline PowerCutChild start_power_cut(const PowerCutPlan& plan,
                                     const std::function<void(const PowerCutReport&)>& work) {
  PowerCutChild child;
  int fds[2];
  if (::pipe(fds) != 0) {
    child.failure = "pipe failed";
    return child;
  }
  std::cout.flush();  // or the child prints the parent's pending output again
  std::fflush(nullptr);
  child.pid = ::fork();
  if (child.pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    child.failure = "fork failed";
    return child;
  }
  if (child.pid == 0) {
    ::close(fds[0]);
    const int out = fds[1];
    PowerCutVfs& vfs = PowerCutVfs::install();
    vfs.cut_at(plan.write, plan.scatter_seed);
    const PowerCutReport report = [out](const std::string& line) {
      power_cut_detail::send_line(out, "+" + line);
    };
    try {
      work(report);
    } catch (const std::exception& error) {
      power_cut_detail::send_line(out, std::string("!") + error.what());
      ::_exit(3);
    }
    power_cut_detail::send_line(out, "#" + std::to_string(vfs.writes()));
    ::_exit(0);
  }
  ::close(fds[1]);
  child.output = fds[0];
  return child;
}

inline PowerCutRun finish(PowerCutChild& child) {
  PowerCutRun run;
  if (child.pid < 0) {
    run.failure = child.failure;
    return run;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(child.output);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  child.pid = -1;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = text.substr(start + 1, end - start - 1);
    switch (text[start]) {
      case '+':
        run.reports.push_back(line);
        break;
      case '#':
        run.writes = std::stoull(line);
        break;
      default:
        run.failure = line;
    }
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == PowerCutVfs::kCutExitCode) {
    run.end = PowerCutRun::End::cut;
  } else if (code == 0) {
    run.end = PowerCutRun::End::finished;
  } else if (run.failure.empty()) {
    run.failure = WIFSIGNALED(status)
                      ? "the child was killed by signal " + std::to_string(WTERMSIG(status))
                      : "the child exited with " + std::to_string(code);
  }
  return run;
}

inline PowerCutRun run_until_power_cut(const PowerCutPlan& plan,
                                       const std::function<void(const PowerCutReport&)>& work) {
  PowerCutChild child = start_power_cut(plan, work);
  return finish(child);
}

// A table of power cuts, each in a child of its own, a few at a time (a
// fork is most of a cut's cost under ASan). A run is judged against the
// reference run of the same work (`reference` its reports, `total` its
// writes): a cut must end the child where it was planned, the child must
// have reported what the reference did up to the cut, and then `judge`
// looks at the file the child left. Returns the problems, one per cut that
// had any, as "power cut at write N of TOTAL: ...".
struct PowerCutTable {
  std::vector<std::uint64_t> cuts;
  std::uint64_t total = 0;
  bool scatter = false;  // the disk writes a random part of the rest
  std::vector<std::string> reference;
  std::function<std::string(std::uint64_t cut)> path_of;
  std::function<void(const std::string& path, const PowerCutReport&)> work;
  std::function<std::string(const std::string& path, const std::vector<std::string>& reports)>
      judge;
};

inline std::vector<std::string> run_power_cuts(const PowerCutTable& table) {
  constexpr std::size_t kCutsAtOnce = 4;
  std::vector<std::string> problems;
  const auto check = [&](std::uint64_t cut, PowerCutChild& child) {
    const PowerCutRun run = finish(child);
    std::string problem;
    if (run.end == PowerCutRun::End::failed) {
      problem = "the child failed: " + run.failure;
    } else if ((run.end == PowerCutRun::End::cut) != (cut <= table.total)) {
      problem = "the cut did not come where it should";
    } else if (run.reports.size() > table.reference.size() ||
               !std::equal(run.reports.begin(), run.reports.end(), table.reference.begin())) {
      problem = "the child's reports differ from the reference run's";
    } else {
      problem = table.judge(table.path_of(cut), run.reports);
    }
    if (!problem.empty()) {
      problems.push_back("power cut at write " + std::to_string(cut) + " of " +
                         std::to_string(table.total) + ": " + problem);
    }
  };
  std::deque<std::pair<std::uint64_t, PowerCutChild>> running;
  for (const std::uint64_t cut : table.cuts) {
    const std::string path = table.path_of(cut);
    PowerCutPlan plan{cut, std::nullopt};
    if (table.scatter) plan.scatter_seed = static_cast<std::uint32_t>(cut);
    running.emplace_back(cut, start_power_cut(plan, [&table, path](const PowerCutReport& report) {
                           table.work(path, report);
                         }));
    if (running.size() < kCutsAtOnce) continue;
    check(running.front().first, running.front().second);
    running.pop_front();
  }
  for (auto& [cut, child] : running) check(cut, child);
  return problems;
}

}  // namespace smd_test
