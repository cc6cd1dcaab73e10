#pragma once

#include <cstdio>
#include <iostream>
#include <streambuf>

namespace qv520_fuzz {

// Every round writes a console line; at millions of executions the writes,
// not the plug-in, would be what the fuzzer measures.
class DiscardingBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Drops everything the code under test writes to standard output, through
// std::cout and through C stdio (on_error uses puts). libFuzzer reports on
// standard error, which stays as it is.
inline void silence_stdout() {
  static DiscardingBuffer discard;
  std::cout.rdbuf(&discard);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::fputs("fuzz: cannot send standard output to /dev/null\n", stderr);
  }
}

}  // namespace qv520_fuzz
