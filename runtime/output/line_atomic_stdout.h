#pragma once

#include <memory>
#include <streambuf>

// While alive, every line written to std::cout leaves in one piece. Devices
// write their console lines in several pieces ("rvSize is ", then the
// number) from every bus thread at once; without this, another thread's
// record line could land between the pieces. Each thread collects its own
// pieces and hands over whole lines only, with one stdio write, which is
// also how record lines to standard output are written.
namespace smd_runtime {

class LineAtomicStdout {
 public:
  LineAtomicStdout();
  ~LineAtomicStdout();
  LineAtomicStdout(const LineAtomicStdout&) = delete;
  LineAtomicStdout& operator=(const LineAtomicStdout&) = delete;

 private:
  class LineBuffer;
  std::unique_ptr<LineBuffer> buffer_;
  std::streambuf* previous_;
};

}  // namespace smd_runtime
