#pragma once
// What a cloud upload needs of a clip's plaintext, without knowing where it lives: the facts the
// source promises (a descriptor, checked on construction), a source that may be opened once and
// must be closed by its owner, and a reader that gives the plaintext in order, at most 1 MiB per
// read, and an empty array at its end. Descriptor refusals throw
// CloudEventMediaContainerException(invalidInput). UI thread only.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <span>

namespace qf {

class CloudEventPlaintextDescriptor {
 public:
  static constexpr std::int64_t kMaxPlaintextBytes = 133'169'152;

  // cameraId: canonical base64url of 16 bytes; cameraRevision >= 1; occurredAtUtc: a valid time in
  // whole milliseconds, not before the epoch (kept in UTC); byteLength 1..kMaxPlaintextBytes;
  // plaintextSha256: canonical base64url of 32 bytes.
  CloudEventPlaintextDescriptor(QString cameraId, std::int64_t cameraRevision, QDateTime occurredAtUtc,
                                std::int64_t byteLength, QString plaintextSha256);

  const QString &cameraId() const { return cameraId_; }
  std::int64_t cameraRevision() const { return cameraRevision_; }
  const QDateTime &occurredAtUtc() const { return occurredAtUtc_; }
  std::int64_t byteLength() const { return byteLength_; }
  const QString &plaintextSha256() const { return plaintextSha256_; }
  const QByteArray &plaintextSha256Bytes() const { return plaintextSha256Bytes_; }

 private:
  QString cameraId_;
  std::int64_t cameraRevision_;
  QDateTime occurredAtUtc_;
  std::int64_t byteLength_;
  QString plaintextSha256_;
  QByteArray plaintextSha256Bytes_;
};

class CloudEventPlaintextReader {
 public:
  static constexpr std::int64_t kMaxReadBytes = 1'048'576;
  virtual ~CloudEventPlaintextReader() = default;
  // The next 1..maximum bytes, owned (and erased) by the caller; empty at the end. Reads of one
  // reader run one at a time.
  virtual QCoro::Task<QByteArray> read(std::int64_t maximum) = 0;
  // The same read straight into the front of `out` (1..kMaxReadBytes bytes), giving the count read:
  // 0 at the end, more than out.size() when the reader gave more than asked (then nothing is
  // copied). The default reads and copies; a reader that can fill the caller's buffer saves that.
  virtual QCoro::Task<std::int64_t> readInto(std::span<std::uint8_t> out);
  virtual QCoro::Task<> close() = 0;
};

class CloudEventPlaintextSource {
 public:
  virtual ~CloudEventPlaintextSource() = default;
  virtual const CloudEventPlaintextDescriptor &descriptor() const = 0;
  // At most once.
  virtual QCoro::Task<std::shared_ptr<CloudEventPlaintextReader>> open() = 0;
};

class ReleasableCloudEventPlaintextSource : public CloudEventPlaintextSource {
 public:
  // Releases everything the source holds; may come before, during or after open, and may be
  // repeated after a failure.
  virtual QCoro::Task<> close() = 0;
};

}  // namespace qf
