#pragma once
// Runs the qf-probe binary as a child process and exchanges one JSON line per request.
#include "core/strict_json.h"

#include <QProcess>

#include <string>

namespace qf::testing {

class ProbeSession {
 public:
  ProbeSession() {
    process_.setProgram(QStringLiteral(QF_PROBE_PATH));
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

 private:
  QProcess process_;
};

}  // namespace qf::testing
