#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/temp_folder.h"
#include "support/test_paths.h"

// Sparkplug B payloads read by a second, independent implementation: the
// reference JavaScript decoder (npm sparkplug-payload 1.0.3, pinned by
// tests/sparkplug/package-lock.json), run with node. Null when node or npm
// is missing (the caller skips, saying so).
namespace smd::sparkplug {

inline std::optional<std::string> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path == nullptr ? "" : path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::filesystem::path candidate =
        std::filesystem::path(folder.empty() ? "." : folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The decoder's folder in the build tree, its packages installed once from
// the lockfile (nothing is fetched when they are there already).
// Held while the decoder's folder is prepared (exclusive) or used (shared):
// tests running side by side never run node on a half-copied decode.js or
// npm ci twice into one folder.
class DecoderFolderLock {
 public:
  DecoderFolderLock(const std::filesystem::path& folder, bool exclusive)
      : fd_(::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  }
  ~DecoderFolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DecoderFolderLock(const DecoderFolderLock&) = delete;
  DecoderFolderLock& operator=(const DecoderFolderLock&) = delete;

 private:
  int fd_;
};

inline std::filesystem::path decoder_folder() {
  return std::filesystem::path(test_paths::cache_dir()) / "sparkplug-decoder";
}

inline std::string prepared_decoder(const TempFolder& scratch, const std::string& npm) {
  const std::filesystem::path source =
      std::filesystem::path(test_paths::source_dir()) / "tests/sparkplug";
  const std::filesystem::path folder = decoder_folder();
  std::filesystem::create_directories(folder);
  const DecoderFolderLock lock(folder, true);
  for (const char* file : {"package.json", "package-lock.json", "decode.js"}) {
    if (read_file((source / file).string()) == read_file((folder / file).string())) continue;
    std::filesystem::copy_file(source / file, folder / file,
                               std::filesystem::copy_options::overwrite_existing);
  }
  if (!std::filesystem::exists(folder / "node_modules/sparkplug-payload/package.json")) {
    const ToolRun install = run_tool(scratch, {npm, "ci", "--prefix", folder.string(), "--no-audit",
                                               "--no-fund", "--ignore-scripts"});
    EXPECT_EQ(install.status, 0) << "npm ci for the reference decoder failed:\n" << install.err;
  }
  return (folder / "decode.js").string();
}

inline Json::Value decoded_with_reference(const std::vector<std::string>& payloads) {
  const auto node = find_on_path("node");
  const auto npm = find_on_path("npm");
  if (!node || !npm) return Json::Value::null;
  TempFolder scratch("sparkplug-decode");
  std::vector<std::string> args = {*node, prepared_decoder(scratch, *npm)};
  for (std::size_t index = 0; index < payloads.size(); ++index) {
    const std::string file = scratch.file("payload" + std::to_string(index) + ".bin");
    std::ofstream(file, std::ios::binary) << payloads[index];
    args.push_back(file);
  }
  const DecoderFolderLock in_use(decoder_folder(), false);
  const ToolRun run = run_tool(scratch, args);
  EXPECT_EQ(run.status, 0) << run.err;
  Json::Value decoded;
  std::istringstream text(run.out);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &decoded, &errors))
      << errors << run.out;
  return decoded;
}

}  // namespace smd::sparkplug
