#pragma once
// Runs a helper process of a test to its end: its exit code, or -1 when it did not end by itself
// (a crash, a signal, or two minutes without ending, after which it is killed). Test-only.
#include <QProcess>
#include <QString>
#include <QStringList>

namespace qf::testing {

inline int exitCodeOfChild(const QString &program, const QStringList &arguments) {
  QProcess child;
  child.start(program, arguments);
  if (!child.waitForFinished(120000)) {
    child.kill();
    child.waitForFinished();
    return -1;
  }
  return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

}  // namespace qf::testing
