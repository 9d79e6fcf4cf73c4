#pragma once
// The limits the library enforces when it cleans up: a maximum age, a maximum number of items and
// a maximum of stored bytes. The user's preferences produce it in whole days; the library checks
// it with validate() before every preview and enforcement.
#include <QString>

#include <chrono>
#include <cstdint>

namespace qf {

struct MediaRetentionPolicy {
  static constexpr std::chrono::microseconds kMaxAge{315'360'000'000'000};  // 3,650 days
  static constexpr std::int64_t kMaxItems = 4999;
  static constexpr std::int64_t kMaxTotalBytes = 1'099'511'627'776;  // 1 TiB

  std::chrono::microseconds maxAge{0};
  std::int64_t maxItems = 0;
  std::int64_t maxTotalBytes = 0;

  // Throws MediaLibraryException(invalidInput) outside 0 < maxAge <= 3,650 days,
  // 1 <= maxItems <= 4,999 and 1 <= maxTotalBytes <= 1 TiB.
  void validate() const;

  bool operator==(const MediaRetentionPolicy &) const = default;
};

}  // namespace qf
