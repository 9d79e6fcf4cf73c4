#pragma once
// Runs the qf-probe binary as a child process and exchanges one JSON line per request. The child
// starts with the default action for SIGXFSZ, whatever this process does with it, and optionally
// under a file-size limit (ulimit -f), so what the probe does under a limit is its own doing.
#include "core/strict_json.h"

#include <QProcess>

#include <csignal>
#include <optional>
#include <string>

#include <sys/resource.h>

namespace qf::testing {

class ProbeSession {
 public:
  explicit ProbeSession(std::optional<rlim_t> fileSizeLimitBytes = std::nullopt) {
    process_.setProgram(QStringLiteral(QF_PROBE_PATH));
    process_.setChildProcessModifier([fileSizeLimitBytes] {
      std::signal(SIGXFSZ, SIG_DFL);
      if (fileSizeLimitBytes) {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = *fileSizeLimitBytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
    });
    process_.start();
    process_.waitForStarted();
  }
  ~ProbeSession() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10000)) process_.kill();
  }

  Json ask(const std::string &line) {
    process_.write(QByteArray::fromStdString(line + "\n"));
    while (!process_.canReadLine()) {
      if (!process_.waitForReadyRead(60000)) return Json{{"probe", "no answer"}};
    }
    const QByteArray answer = process_.readLine().trimmed();
    auto parsed = parseStrictJson(answer);
    return parsed ? *parsed : Json{{"probe", "not json"}};
  }

  bool isRunning() const { return process_.state() == QProcess::Running; }

 private:
  QProcess process_;
};

}  // namespace qf::testing
