// A child process for the service interruption test: exports every item of the library under a
// media root into an archive, or imports an archive into it, and ends the process abruptly with
// _exit at the Nth step, as a crash or power loss would. The steps are the archive's durable steps
// and the service's reports after every item it staged, sealed or stored.
//   archive_service_interruption_child export <N> <media root> <staging root> <destination>
//   archive_service_interruption_child import <N> <media root> <staging root> <archive>
#include "storage/archive_service/local_media_library_portable_archive_service.h"
#include "support/media_library_fixture.h"

#include <QCoreApplication>
#include <QDir>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

int gSteps = 0;
int gKillAt = 0;

void step() {
  if (++gSteps == gKillAt) ::_exit(42);
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc != 6) return 2;
  const std::string mode = argv[1];
  gKillAt = std::atoi(argv[2]);
  const QString staging = QString::fromLocal8Bit(argv[4]);
  const QString target = QString::fromLocal8Bit(argv[5]);
  const QString passphrase = QStringLiteral("interrupted passphrase");
  try {
    QDir().mkpath(staging);
    qf::testing::MediaLibraryFixture media(QString::fromLocal8Bit(argv[3]));
    qf::waitForTask(media.library().reconcile());
    qf::LocalMediaLibraryPortableArchiveService service(
        &media.library(), qf::PortableEncryptedMediaArchive(qf::PortableArchiveKdfParameters{8192, 1, 1},
                                                            [](qf::ArchiveStep) { step(); }));
    const auto control =
        std::make_shared<qf::PortableArchiveOperationControl>([](const qf::PortableArchiveProgress &progress) {
          if (progress.itemsDone > 0) step();
        });
    if (mode == "export") {
      QStringList ids;
      for (const qf::MediaLibraryItem &item : qf::waitForTask(media.library().listItems())) ids.append(item.id());
      qf::waitForTask(service.exportItems(staging, target, ids, passphrase, control));
    } else if (mode == "import") {
      qf::waitForTask(service.importArchive(staging, target, passphrase, control));
    } else {
      return 2;
    }
  } catch (...) {
    return 1;
  }
  return 0;
}
