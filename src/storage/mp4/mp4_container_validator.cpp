/*
 * Walks the top-level boxes of an MP4 by reading their headers, and keeps a broken structure apart
 * from a failed read. Both entry points share walkBoxes, which returns false for bad structure and
 * throws ReadFault when the reader fails; the entry points turn these into the two public
 * exceptions. The file entry point supplies a pread reader over one open descriptor and compares
 * the file's size and times before and after the walk.
 */
#include "storage/mp4/mp4_container_validator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

namespace qf {

namespace {

std::uint32_t bigEndian32(const QByteArray &bytes, int at) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData()) + at;
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Not a structural fault: the reader failed or gave the wrong number of bytes.
struct ReadFault {};

// Folds a throwing reader and a wrong byte count into ReadFault, so a false result of the walk can
// only mean bad structure.
QCoro::Task<QByteArray> readExactly(const Mp4RandomAccessRead &read, qint64 offset, qint64 length) {
  QByteArray bytes;
  try {
    bytes = co_await read(offset, length);
  } catch (...) {
    throw ReadFault{};
  }
  if (bytes.size() != length) throw ReadFault{};
  co_return bytes;
}

// The walk of the top-level boxes; true when the input is valid.
QCoro::Task<bool> walkBoxes(qint64 length, const Mp4RandomAccessRead &read) {
  if (length < Mp4ContainerValidator::kMinimumLength) co_return false;
  qint64 offset = 0;
  int count = 0;
  bool sawFileType = false;
  bool sawMediaData = false;
  bool sawMovie = false;
  // A tail of 1 to 7 bytes cannot hold a header: the loop ends with offset short of length and the
  // final comparison fails.
  while (offset + 8 <= length && count < Mp4ContainerValidator::kMaxTopLevelBoxes) {
    const QByteArray head = co_await readExactly(read, offset, 8);
    const std::uint32_t size = bigEndian32(head, 0);
    const QByteArray type = head.mid(4, 4);
    const qint64 left = length - offset;
    qint64 boxLength = 0;
    qint64 headerLength = 8;
    if (size == 1) {
      if (offset + 16 > length) co_return false;
      const QByteArray wide = co_await readExactly(read, offset + 8, 8);
      // The length is checked after each byte, but one shift of a value near the qint64 limit
      // would overflow 64 bits; 128 bits leave room for it.
      unsigned __int128 value = 0;
      for (int i = 0; i < 8; ++i) {
        value = (value << 8) | static_cast<unsigned char>(wide[i]);
        if (value > static_cast<unsigned __int128>(left)) co_return false;
      }
      boxLength = static_cast<qint64>(value);
      headerLength = 16;
    } else if (size == 0) {
      // Size 0 means that the box runs to the end of the input, so the walk ends after it.
      boxLength = left;
    } else {
      boxLength = size;
    }
    // A box shorter than its own header could stall the walk. Breaking leaves offset below length,
    // which gives false.
    if (boxLength < headerLength || boxLength > left) break;
    // An "ftyp" counts only at offset 0. A header-only "moov" or "mdat" is stepped over but not
    // noted.
    if (offset == 0) {
      if (type == "ftyp" && boxLength >= 16) sawFileType = true;
    } else if (boxLength > headerLength) {
      if (type == "mdat") sawMediaData = true;
      if (type == "moov") sawMovie = true;
    }
    ++count;
    offset += boxLength;
  }
  // For example, boxes of 16, 12 and 12 bytes in a 40-byte input move offset through 16, 28 and
  // 40, which equals length.
  co_return offset ==
      length &&count <= Mp4ContainerValidator::kMaxTopLevelBoxes &&sawFileType &&sawMediaData &&sawMovie;
}

struct FileIdentity {
  qint64 size = 0;
  timespec modified{};
  timespec changed{};
};

bool sameTime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Closes the descriptor on every way out of the coroutine, exceptions included; copying is barred
// so that it is closed once.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser &) = delete;
  FileCloser &operator=(const FileCloser &) = delete;

 private:
  int fd_;
};

}  // namespace

QCoro::Task<> Mp4ContainerValidator::validateRandomAccess(qint64 byteLength, Mp4RandomAccessRead read) {
  bool valid = false;
  try {
    valid = co_await walkBoxes(byteLength, read);
  } catch (const ReadFault &) {
    throw Mp4ContainerReadException();
  } catch (...) {
    throw Mp4ContainerReadException();
  }
  if (!valid) throw InvalidMp4ContainerException();
}

QCoro::Task<> Mp4ContainerValidator::validateFile(QString path) {
  const QByteArray native = path.toUtf8();
  struct stat before {};
  // lstat does not follow a symbolic link, so a link fails the regular-file test here.
  if (::lstat(native.constData(), &before) != 0 || !S_ISREG(before.st_mode)) throw Mp4ContainerReadException();
  const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Mp4ContainerReadException();
  FileCloser closer(fd);
  struct stat opened {};
  // The same device and inode show that the path still named the same file when it was opened.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    throw Mp4ContainerReadException();
  }
  const FileIdentity noted{static_cast<qint64>(opened.st_size), opened.st_mtim, opened.st_ctim};
  Mp4RandomAccessRead read = [fd](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> {
    QByteArray bytes(length, Qt::Uninitialized);
    qint64 done = 0;
    // pread may return fewer bytes than asked, so the loop continues from `done`. An interrupted
    // call is repeated; 0 means the file ended early and is a fault.
    while (done < length) {
      const ssize_t got = ::pread(fd, bytes.data() + done, static_cast<size_t>(length - done), offset + done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw ReadFault{};
      done += got;
    }
    co_return bytes;
  };
  bool valid = false;
  try {
    valid = co_await walkBoxes(noted.size, read);
  } catch (const ReadFault &) {
    throw Mp4ContainerReadException();
  }
  struct stat after {};
  // The path is examined again after the last read, since the verdict holds only for a file that
  // stayed as it was.
  if (::lstat(native.constData(), &after) != 0 || !S_ISREG(after.st_mode) ||
      static_cast<qint64>(after.st_size) != noted.size || !sameTime(after.st_mtim, noted.modified) ||
      !sameTime(after.st_ctim, noted.changed)) {
    throw InvalidMp4ContainerException();
  }
  if (!valid) throw InvalidMp4ContainerException();
}

}  // namespace qf
