#pragma once
// Runs a helper process of a test to its end: its exit code, or -1 when it did not end by itself
// (a crash, a signal, or two minutes without ending, after which it is killed). A child that ends
// abruptly skips its own clean-up, so it gets a temporary folder of ours, removed when it has ended.
// Test-only.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace qf::testing {

inline int exitCodeOfChild(const QString &program, const QStringList &arguments) {
  const QTemporaryDir scratch;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  if (scratch.isValid()) environment.insert(QStringLiteral("TMPDIR"), scratch.path());
  QProcess child;
  child.setProcessEnvironment(environment);
  child.start(program, arguments);
  if (!child.waitForFinished(120000)) {
    child.kill();
    child.waitForFinished();
    return -1;
  }
  return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

}  // namespace qf::testing
