// A child process for the playback interruption test: opens a cloud read session over a container
// held in memory, validates it into the ciphertext cache under the given folder and serves one
// range, and ends the process abruptly with _exit at the Nth call into the ciphertext source, as a
// crash would: call 1 reads the header (no cache yet), calls 2 and 3 download the two ranges of the
// container (the cache directory and a partial file exist), call 4 re-checks the grant before the
// first range is served (the cache is complete and validated).
//   cloud_playback_interruption_child <cache folder> <N>
#include "storage/cloud_media/cloud_media_read_session.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"
#include "cloud_media_test_support.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cstdlib>

namespace {

constexpr int kKilled = 42;
int gCalls = 0;
int gKillAt = 0;

void step() {
  if (++gCalls == gKillAt) ::_exit(kKilled);
}

class SteppingSource final : public qf::CloudMediaCiphertextSource {
 public:
  explicit SteppingSource(QByteArray bytes) : inner_(std::move(bytes)) {}
  std::int64_t ciphertextByteLength() const override { return inner_.ciphertextByteLength(); }
  QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end) override {
    step();
    return inner_.readRange(start, end);
  }
  QCoro::Task<> validateHead() override {
    step();
    return inner_.validateHead();
  }
  QCoro::Task<> close() override { return inner_.close(); }

 private:
  qf::testing::MemoryCiphertextSource inner_;
};

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) return 2;
  const QString folder = QString::fromLocal8Bit(argv[1]);
  gKillAt = std::atoi(argv[2]);
  try {
    qf::testing::CloudMediaFiles files;
    // Nine chunks: a download of two ranges (8 MiB, then the rest).
    const QByteArray container = files.encryptToBytes(qf::testing::mp4Clip(9 * 1'048'576 - 100));
    qf::CloudEventMediaContainer reader([folder]() -> QCoro::Task<QString> {
      QString given = folder;
      co_return given;
    });
    std::unique_ptr<qf::CloudMediaReadSession> session = qf::waitForTask(reader.openReadSession(
        qf::testing::testEventKey(), qf::testing::manifestFor(container), std::make_unique<SteppingSource>(container)));
    qf::StreamingMp4PlaintextValidator validator;
    qf::waitForTask(session->validateForPlayback(validator));
    (void)qf::waitForTask(session->readPlaintextRange(0, 16));
    qf::waitForTask(session->close());
  } catch (...) {
    return 1;
  }
  return 0;
}
