// A child process for the interruption tests: runs one export or one import (with its release)
// and ends the process abruptly with _exit at the Nth durable step, as a crash or power loss would.
//   archive_interruption_child export <N> <destination> <name=file>...
//   archive_interruption_child import <N> <archive> <staging root>
#include "core/async/wait_for_task.h"
#include "security/crypto/sha256.h"
#include "storage/archive/portable_encrypted_media_archive.h"

#include <QCoreApplication>
#include <QFile>

#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc < 5) return 2;
  const std::string mode = argv[1];
  const int killAt = std::atoi(argv[2]);
  int steps = 0;
  const qf::PortableEncryptedMediaArchive archive(qf::PortableArchiveKdfParameters{8192, 1, 1}, [&](qf::ArchiveStep) {
    if (++steps == killAt) ::_exit(42);
  });
  const QString passphrase = QStringLiteral("interrupted passphrase");
  try {
    if (mode == "export") {
      std::vector<qf::PortableArchiveSourceEntry> sources;
      for (int i = 4; i < argc; ++i) {
        const QString pair = QString::fromLocal8Bit(argv[i]);
        const QString name = pair.section(QLatin1Char('='), 0, 0);
        const QString file = pair.section(QLatin1Char('='), 1);
        QFile input(file);
        if (!input.open(QIODevice::ReadOnly)) return 3;
        const QByteArray bytes = input.readAll();
        sources.emplace_back(file, name, bytes.size(), QString::fromLatin1(qf::sha256(bytes).toHex()));
      }
      qf::waitForTask(archive.create(QString::fromLocal8Bit(argv[3]), sources, passphrase));
    } else if (mode == "import") {
      const QString staging = QString::fromLocal8Bit(argv[4]);
      const qf::PortableArchiveExtraction extraction =
          qf::waitForTask(archive.extract(QString::fromLocal8Bit(argv[3]), staging, passphrase));
      if (!qf::waitForTask(archive.releaseExtraction(extraction, staging))) return 4;
    } else {
      return 2;
    }
  } catch (...) {
    return 1;
  }
  return 0;
}
