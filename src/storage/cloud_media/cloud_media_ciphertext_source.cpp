#include "storage/cloud_media/cloud_media_ciphertext_source.h"

#include "core/constant_time_bytes.h"

#include <algorithm>
#include <cstring>

namespace qf {

CloudMediaCiphertextSource::~CloudMediaCiphertextSource() { eraseBytes(ahead_); }

void CloudMediaCiphertextSource::letGoOfRange() {
  eraseBytes(ahead_);
  ahead_.clear();
}

QCoro::Task<bool> CloudMediaCiphertextSource::readRangeInto(std::int64_t start, std::span<std::uint8_t> out) {
  const auto count = static_cast<std::int64_t>(out.size());
  if (start != followingRead_) letGoOfRange();
  followingRead_ = -1;
  // A read that runs past the range held takes what the range holds, and the next range starts where
  // this one ended: the ranges asked for follow each other, so no byte is downloaded twice.
  for (std::int64_t filled = 0; filled < count;) {
    const std::int64_t at = start + filled;
    if (at < aheadStart_ || at >= aheadStart_ + ahead_.size()) {
      letGoOfRange();
      // Up to kMaxRangeBytes or the end, never past it unless the read itself is, which the source
      // then refuses as it would any such range.
      const std::int64_t end =
          std::max(std::min(start + count, at + kMaxRangeBytes), std::min(ciphertextByteLength(), at + kMaxRangeBytes));
      auto reading = readRange(at, end);
      QByteArray range = co_await std::move(reading);
      if (range.size() != end - at) {
        eraseBytes(range);
        co_return false;
      }
      ahead_ = std::move(range);
      aheadStart_ = at;
    }
    const std::int64_t heldEnd = aheadStart_ + ahead_.size();
    const std::int64_t taken = std::min(count - filled, heldEnd - at);
    std::memcpy(out.data() + filled, ahead_.constData() + (at - aheadStart_), static_cast<std::size_t>(taken));
    filled += taken;
    // A range read to its end is let go at once rather than held for the rest of the session.
    if (at + taken == heldEnd) letGoOfRange();
  }
  followingRead_ = start + count;
  co_return true;
}

}  // namespace qf
