#pragma once
// The durable file write a limit measures: `bytes` written to a new file at `path` in 1 MiB pieces and
// made durable, with one fsync at the end or, with `behind`, flushed behind the writer every few MiB as
// the application's writers do. The faster of the two (fasterDurableWrite) is what the disk gives a
// write pass.
#include "platform/filesystem/local_file_layer.h"
#include "platform/filesystem/write_behind_flush.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace qf::bench {

// Seconds from creating the file to its last flush.
inline double writeDurably(const QString &path, std::span<const std::uint8_t> bytes, bool behind) {
  constexpr std::size_t kPiece = 1'048'576;
  QElapsedTimer clock;
  clock.start();
  LocalFile out = LocalFile::createExclusively(path);
  std::optional<WriteBehindFlush> flushing;
  if (behind) flushing.emplace(out);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
    const std::span<const std::uint8_t> piece = bytes.subspan(offset, std::min(kPiece, bytes.size() - offset));
    out.writeAll(piece);
    if (flushing) {
      out.startWriteBack();
      flushing->wrote(static_cast<std::int64_t>(piece.size()));
    }
  }
  if (flushing) flushing->finish();
  out.flush();
  out.close();
  return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

// The write pass a limit counts: `bytes` written to `path` both ways, one after the other; gives the
// seconds of the faster. The file the flushed-behind write made is left at `path`.
inline double fasterDurableWrite(const QString &path, std::span<const std::uint8_t> bytes) {
  QFile::remove(path);
  const double plain = writeDurably(path, bytes, false);
  QFile::remove(path);
  return std::min(plain, writeDurably(path, bytes, true));
}

}  // namespace qf::bench
