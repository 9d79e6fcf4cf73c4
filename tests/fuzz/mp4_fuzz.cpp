// Feeds the two top-level MP4 box checks the same bytes: the random-access check (over a reader of
// the bytes and over a file holding them) and the streaming check (in pieces whose sizes the input's
// first byte picks). All three must reach the same verdict.
#include "core/async/wait_for_task.h"
#include "fuzz_support.h"
#include "storage/mp4/mp4_container_validator.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"

#include <QCoroTask>

#include <algorithm>

namespace {

enum class Verdict { valid, invalid, readFailed };

Verdict randomAccessVerdict(const QByteArray &bytes) {
  qf::Mp4RandomAccessRead read = [&bytes](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> {
    if (offset < 0 || length < 0 || offset + length > bytes.size()) throw std::out_of_range("read past the end");
    co_return bytes.mid(offset, length);
  };
  try {
    qf::waitForTask(qf::Mp4ContainerValidator::validateRandomAccess(bytes.size(), std::move(read)));
    return Verdict::valid;
  } catch (const qf::InvalidMp4ContainerException &) {
    return Verdict::invalid;
  } catch (const qf::Mp4ContainerReadException &) {
    return Verdict::readFailed;
  }
}

Verdict fileVerdict(const QByteArray &bytes) {
  const QString path = qf::fuzz::scratchDirectory() + QStringLiteral("/clip.mp4");
  qf::fuzz::writeScratchFile(path, bytes);
  try {
    qf::waitForTask(qf::Mp4ContainerValidator::validateFile(path));
    return Verdict::valid;
  } catch (const qf::InvalidMp4ContainerException &) {
    return Verdict::invalid;
  } catch (const qf::Mp4ContainerReadException &) {
    return Verdict::readFailed;
  }
}

Verdict streamingVerdict(const QByteArray &bytes, int pieceSize) {
  qf::StreamingMp4PlaintextValidator validator;
  try {
    validator.begin(bytes.size());
    for (qsizetype at = 0; at < bytes.size(); at += pieceSize) validator.add(bytes.mid(at, pieceSize));
    validator.finish();
    return Verdict::valid;
  } catch (const qf::InvalidMp4ContainerException &) {
    validator.abort();
    return Verdict::invalid;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  // Piece sizes 1..64, and whole-input pieces for 0.
  const int pieceSize = data[0] % 65;
  const QByteArray bytes = qf::fuzz::bytesOf(data + 1, size - 1);

  const Verdict direct = randomAccessVerdict(bytes);
  QF_FUZZ_CHECK(direct != Verdict::readFailed);
  QF_FUZZ_CHECK(fileVerdict(bytes) == direct);
  QF_FUZZ_CHECK(streamingVerdict(bytes, pieceSize == 0 ? std::max<int>(1, bytes.size()) : pieceSize) == direct);
  return 0;
}
