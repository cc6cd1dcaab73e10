#pragma once

#include <string>

// What the build made and where the sources are, as the build passes them in
// (tests/CMakeLists.txt gives every user of the test fixtures these
// definitions). A test names these, never a build folder: the suite runs from
// a build of any name, beside other builds or none.
#if !defined(SMD_PLUGIN_PATH) || !defined(SMD_HOST_EXECUTABLE) || !defined(SMD_SOURCE_DIR) || \
    !defined(SMD_TEST_PLUGIN_DIR)
#error \
    "the build passes SMD_PLUGIN_PATH, SMD_HOST_EXECUTABLE, SMD_SOURCE_DIR and SMD_TEST_PLUGIN_DIR: link smd_test_support"
#endif

namespace test_paths {

// The built qv520.so.
inline std::string plugin_path() { return SMD_PLUGIN_PATH; }
// The built smd-host.
inline std::string host_executable() { return SMD_HOST_EXECUTABLE; }
// The source tree (examples/, tests/fixtures/).
inline std::string source_dir() { return SMD_SOURCE_DIR; }
// The folder of the small fault plug-ins (tests/fixtures/plugins/).
inline std::string test_plugin_dir() { return SMD_TEST_PLUGIN_DIR; }

}  // namespace test_paths
