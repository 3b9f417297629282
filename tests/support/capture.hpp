#pragma once
// A real stream that a test hands to the console or the logger and reads back.
#include <cstdio>
#include <string>

namespace kelvora::testing {

class CapturedStream {
 public:
  CapturedStream() : f_(std::tmpfile()) {}
  ~CapturedStream() {
    if (f_) std::fclose(f_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  std::FILE* get() const { return f_; }
  std::string text() const {
    std::fflush(f_);
    long pos = std::ftell(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    std::fseek(f_, pos, SEEK_SET);
    return out;
  }

 private:
  std::FILE* f_;
};

}  // namespace kelvora::testing
