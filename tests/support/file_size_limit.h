#pragma once
// A full disk for the tests, within this process: while a FileSizeLimit lives, no file can grow past
// `bytes` (RLIMIT_FSIZE), so every write beyond fails with EFBIG as it would with ENOSPC, while files
// can still be created, renamed and removed. SIGXFSZ is ignored meanwhile; both are restored on
// destruction. One at a time; keep the scope short, it holds for every thread of the process.
#include <csignal>

#include <sys/resource.h>

namespace qf::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
};

}  // namespace qf::testing
