#pragma once

#include <cstdio>
#include <cstdlib>

namespace qv520_fuzz {

// A broken invariant is a finding: say which one and abort, so that libFuzzer
// saves the input that led here.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) fail(what);
}

}  // namespace qv520_fuzz
