#pragma once
// The native layer's privacy cover, reached through two methods: "prepareReveal" hands out the
// generation a reveal must name, "completeReveal" removes the cover for that generation only. The
// cover is never removed before a successful completeReveal. UI thread only.
#include <QtGlobal>

#include <optional>

namespace qf {

class PlatformNativePrivacyCover {
 public:
  virtual ~PlatformNativePrivacyCover() = default;
  // The reveal generation, or nothing when there is nothing to reveal. Other failures throw.
  virtual std::optional<qint64> prepareReveal() = 0;
  // True when the cover was removed for `generation`; false when the native layer refuses.
  virtual bool completeReveal(qint64 generation) = 0;
};

}  // namespace qf
