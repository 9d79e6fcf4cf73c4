#pragma once
// The durable file write a limit measures: `bytes` written to a new file at `path` in 1 MiB pieces and
// made durable, with one fsync at the end or flushed behind the writer every few MiB so that the disk
// takes the early bytes while the later are written (timedWrite). The faster of the two
// (fasterDurableWrite) is what the disk gives a durable write pass. A write handed to the system is
// the same write closed without a flush, as a file made for one use within the run (a cloud container
// for its upload, a playback cache) is written; a write with its write-back started also asks the
// system to start each piece on its way to the disk as it is written, as the local container is
// written before the library flushes it.
//
// Every timed piece of a benchmark that writes starts from a settled disk (settleDisk). On a disk
// mounted to discard freed blocks, deleting a file makes the device discard them (about 15 ms for
// 64 MiB on a virtual disk), at once or at the file system's next commit; without settling,
// whichever piece flushed next could pay for the files an earlier piece left, the limits' for the
// application's and the other way round.
#include "platform/filesystem/local_file_layer.h"
#include "platform/filesystem/write_behind_flush.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

namespace qf::bench {

// Commits the file system holding `folder` and waits for it, with whatever it frees; not timed.
inline void settleDisk(const QString &folder) {
  const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) std::abort();
  const bool settled = ::syncfs(descriptor) == 0;
  ::close(descriptor);
  if (!settled) std::abort();
}

// How a timed write ends: handed to the system and closed, the same with each piece's write-back
// started, one fsync at the end, or flushed behind the writer every few MiB and then once more.
enum class WriteEnd { handedToSystem, writeBackStarted, flushedOnce, flushedBehind };

// Seconds from creating the file to closing it, its last flush included; the caller settles the
// disk first.
inline double timedWrite(const QString &path, std::span<const std::uint8_t> bytes, WriteEnd end) {
  constexpr std::size_t kPiece = 1'048'576;
  QElapsedTimer clock;
  clock.start();
  LocalFile out = LocalFile::createExclusively(path);
  std::optional<WriteBehindFlush> flushing;
  if (end == WriteEnd::flushedBehind) flushing.emplace(out);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
    const std::span<const std::uint8_t> piece = bytes.subspan(offset, std::min(kPiece, bytes.size() - offset));
    out.writeAll(piece);
    if (end == WriteEnd::writeBackStarted || flushing) out.startWriteBack();
    if (flushing) flushing->wrote(static_cast<std::int64_t>(piece.size()));
  }
  if (flushing) flushing->finish();
  if (end == WriteEnd::flushedOnce || end == WriteEnd::flushedBehind) out.flush();
  out.close();
  return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

// The write pass a limit counts: `bytes` written to `path` both ways, one after the other; gives the
// seconds of the faster. The file the flushed-behind write made is left at `path`.
inline double fasterDurableWrite(const QString &path, std::span<const std::uint8_t> bytes) {
  const QString folder = QFileInfo(path).absolutePath();
  QFile::remove(path);
  settleDisk(folder);
  const double plain = timedWrite(path, bytes, WriteEnd::flushedOnce);
  QFile::remove(path);
  settleDisk(folder);
  return std::min(plain, timedWrite(path, bytes, WriteEnd::flushedBehind));
}

}  // namespace qf::bench
