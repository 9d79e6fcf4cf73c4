#include "storage/cloud_media/cloud_media_ciphertext_source.h"

#include "core/constant_time_bytes.h"

#include <algorithm>
#include <cstring>

namespace qf {

CloudMediaCiphertextSource::~CloudMediaCiphertextSource() { eraseBytes(ahead_); }

QCoro::Task<bool> CloudMediaCiphertextSource::readRangeInto(std::int64_t start, std::span<std::uint8_t> out) {
  const auto count = static_cast<std::int64_t>(out.size());
  const bool held = start >= aheadStart_ && start + count <= aheadStart_ + ahead_.size();
  if (!held) {
    eraseBytes(ahead_);
    ahead_.clear();
    // The range asked for is never longer than the largest one nor past the end (unless the read
    // itself is, which the source then refuses as it would any such range).
    const std::int64_t end = std::max(start + count, std::min(ciphertextByteLength(), start + kMaxRangeBytes));
    auto reading = readRange(start, end);
    QByteArray range = co_await std::move(reading);
    if (range.size() != end - start) {
      eraseBytes(range);
      co_return false;
    }
    ahead_ = std::move(range);
    aheadStart_ = start;
  }
  std::memcpy(out.data(), ahead_.constData() + (start - aheadStart_), out.size());
  // A range read to its end is let go at once rather than held for the rest of the session.
  if (start + count == aheadStart_ + ahead_.size()) {
    eraseBytes(ahead_);
    ahead_.clear();
  }
  co_return true;
}

}  // namespace qf
