#pragma once
// What a cloud read session needs of the place a container's ciphertext comes from (the control
// plane's ranged download under a playback grant, or a test's bytes): its length as the grant
// gives it, ranges of it, a fresh confirmation that the grant still allows the download, and a
// close that ends its transport. Failures are whatever the source throws; the session maps them.
// UI thread only.
#include <QByteArray>

#include <QCoroTask>

#include <cstdint>
#include <span>

namespace qf {

class CloudMediaCiphertextSource {
 public:
  static constexpr std::int64_t kMaxRangeBytes = 8'388'608;

  CloudMediaCiphertextSource() = default;
  CloudMediaCiphertextSource(const CloudMediaCiphertextSource &) = delete;
  CloudMediaCiphertextSource &operator=(const CloudMediaCiphertextSource &) = delete;
  virtual ~CloudMediaCiphertextSource();
  virtual std::int64_t ciphertextByteLength() const = 0;
  // Exactly end - start bytes of [start, end), 1 to kMaxRangeBytes of them, or a failure.
  virtual QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end) = 0;
  // The bytes of [start, start + out.size()) (1 to kMaxRangeBytes of them) written straight into
  // `out`: true when the source has exactly those bytes, false when it gave another count (what
  // `out` holds is then unspecified), or a failure. The default asks readRange for the range from
  // `start` up to kMaxRangeBytes or the end and serves this and the following reads inside it from
  // that range, so a download read piece by piece still asks for whole ranges, each where the one
  // before ended; a read that does not follow on from the one before (a download begun again) asks
  // the source afresh. A source that can fill the caller's buffer itself saves that allocation and
  // copy.
  virtual QCoro::Task<bool> readRangeInto(std::int64_t start, std::span<std::uint8_t> out);
  // Completes only while the grant still allows the download.
  virtual QCoro::Task<> validateHead() = 0;
  // Ends the transport; may be repeated after a failure.
  virtual QCoro::Task<> close() = 0;

 private:
  QByteArray ahead_;  // the last range readRangeInto asked for, from aheadStart_
  std::int64_t aheadStart_ = 0;
  std::int64_t followingRead_ = -1;  // where a read starts that follows on from the last one

  void letGoOfRange();
};

}  // namespace qf
