#pragma once
// Top-level MP4 box check: the input is a gap-free sequence of ISO base media boxes that starts
// with "ftyp", holds a non-empty "moov" and "mdat" and ends exactly at the input's end. Only box
// headers are read (at most 4,096 boxes), never a body. UI thread; file reads are synchronous.
#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <stdexcept>

namespace qf {

// The bytes break a structural rule, or a file changed while it was being checked.
class InvalidMp4ContainerException : public std::runtime_error {
 public:
  InvalidMp4ContainerException() : std::runtime_error("InvalidMp4ContainerException") {}
};

// The bytes could not be read (a failed or short read, or a path that is not a regular file).
class Mp4ContainerReadException : public std::runtime_error {
 public:
  Mp4ContainerReadException() : std::runtime_error("Mp4ContainerReadException") {}
};

// Gives exactly `length` bytes from `offset`, or fails.
using Mp4RandomAccessRead = std::function<QCoro::Task<QByteArray>(qint64 offset, qint64 length)>;

class Mp4ContainerValidator {
 public:
  static constexpr qint64 kMinimumLength = 32;
  static constexpr int kMaxTopLevelBoxes = 4096;

  // Checks `byteLength` bytes served by `read`. Any failure of `read` becomes
  // Mp4ContainerReadException.
  static QCoro::Task<> validateRandomAccess(qint64 byteLength, Mp4RandomAccessRead read);

  // Checks a regular file (never through a symbolic link); the file must keep its size,
  // modification time and change time while it is read.
  static QCoro::Task<> validateFile(QString path);
};

}  // namespace qf
