#pragma once
// What a cloud read session needs of the place a container's ciphertext comes from (the control
// plane's ranged download under a playback grant, or a test's bytes): its length as the grant
// gives it, ranges of it, a fresh confirmation that the grant still allows the download, and a
// close that ends its transport. Failures are whatever the source throws; the session maps them.
// UI thread only.
#include <QByteArray>

#include <QCoroTask>

#include <cstdint>

namespace qf {

class CloudMediaCiphertextSource {
 public:
  static constexpr std::int64_t kMaxRangeBytes = 8'388'608;

  virtual ~CloudMediaCiphertextSource() = default;
  virtual std::int64_t ciphertextByteLength() const = 0;
  // Exactly end - start bytes of [start, end), 1 to kMaxRangeBytes of them, or a failure.
  virtual QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end) = 0;
  // Completes only while the grant still allows the download.
  virtual QCoro::Task<> validateHead() = 0;
  // Ends the transport; may be repeated after a failure.
  virtual QCoro::Task<> close() = 0;
};

}  // namespace qf
