#pragma once

#include <sstream>
#include <string>
#include <vector>

// Reading a device log as its lines, and the clock time each line starts with.

inline std::vector<std::string> lines_in(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "2026-12-18T16:00:58.123+01:00 " at the start of a device log line.
inline bool starts_with_clock_time(const std::string& line) {
  if (line.size() < 30) return false;
  const std::string time = line.substr(0, 29);
  return time[4] == '-' && time[10] == 'T' && time[19] == '.' &&
         (time[23] == '+' || time[23] == '-') && line[29] == ' ';
}
