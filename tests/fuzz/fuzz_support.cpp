#include "fuzz_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHashSeed>
#include <QTemporaryDir>

#include <memory>

namespace qf::fuzz {
namespace {

void discardMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

int applicationArgc = 1;
char applicationName[] = "quillfence-fuzz";
char *applicationArgv[] = {applicationName, nullptr};

// In memory where the machine offers it (/dev/shm): the code under test flushes what it writes
// (fsync), which costs a disk's latency per input on a real disk and nothing on tmpfs.
QString scratchTemplate() {
  const QString memory = QStringLiteral("/dev/shm");
  const QFileInfo info(memory);
  if (info.isDir() && info.isWritable()) return memory + QStringLiteral("/quillfence-fuzz-XXXXXX");
  return QString();
}

}  // namespace

void initializeFuzzProcess() {
  static bool initialized = false;
  if (initialized) return;
  initialized = true;
  QHashSeed::setDeterministicGlobalSeed();
  qInstallMessageHandler(discardMessage);
  // Lives for the whole process: targets that drive coroutines need its event loop.
  static QCoreApplication application(applicationArgc, applicationArgv);
}

const QString &scratchDirectory() {
  static QTemporaryDir directory = scratchTemplate().isEmpty() ? QTemporaryDir() : QTemporaryDir(scratchTemplate());
  static const QString path = directory.path();
  QF_FUZZ_CHECK(directory.isValid());
  return path;
}

void writeScratchFile(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  QF_FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QF_FUZZ_CHECK(file.write(bytes) == bytes.size());
  file.close();
}

}  // namespace qf::fuzz
