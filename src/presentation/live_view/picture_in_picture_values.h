#pragma once
// The picture-in-picture values of the live views: the phases of the native window's ownership of
// the video, the failures the native conversation can end in (carried by
// LiveViewPictureInPictureException), the state record screens read, and the native status. Plain
// values; any thread.
#include "core/coded_exception.h"

#include <QHashFunctions>
#include <QString>

#include <optional>
#include <string_view>

namespace qf {

enum class LiveViewPictureInPicturePhase { loading, ready, entering, active, unavailable };

enum class LiveViewPictureInPictureFailure {
  invalidAspectDimensions,
  unavailable,
  transport,
  invalidResponse,
  eventStream,
  rejected,
  preNativeCallback,
};

std::string_view liveViewPictureInPicturePhaseName(LiveViewPictureInPicturePhase phase);
std::string_view liveViewPictureInPictureFailureName(LiveViewPictureInPictureFailure failure);

class LiveViewPictureInPictureException : public CodedException<LiveViewPictureInPictureFailure> {
 public:
  explicit LiveViewPictureInPictureException(LiveViewPictureInPictureFailure failure)
      : CodedException("LiveViewPictureInPictureException", failure, liveViewPictureInPictureFailureName(failure)) {}
};

struct LiveViewPictureInPictureState {
  LiveViewPictureInPicturePhase phase = LiveViewPictureInPicturePhase::loading;
  std::optional<LiveViewPictureInPictureFailure> lastFailure;

  // The native side offers picture-in-picture.
  bool available() const {
    return phase == LiveViewPictureInPicturePhase::ready || phase == LiveViewPictureInPicturePhase::entering ||
           phase == LiveViewPictureInPicturePhase::active;
  }
  // The native window may be showing the video: the main window must keep it hidden.
  bool ownsVisibleLifecycle() const {
    return phase == LiveViewPictureInPicturePhase::entering || phase == LiveViewPictureInPicturePhase::active;
  }
  bool operator==(const LiveViewPictureInPictureState &) const = default;
  // "LiveViewPictureInPictureState(phase: ready, lastFailure: null)"
  QString toString() const;
};

size_t qHash(const LiveViewPictureInPictureState &state, size_t seed = 0);

// What the native side reports; `active` implies `available` (std::invalid_argument otherwise).
class LiveViewPictureInPictureNativeStatus {
 public:
  LiveViewPictureInPictureNativeStatus(bool available, bool active);
  bool available() const { return available_; }
  bool active() const { return active_; }
  bool operator==(const LiveViewPictureInPictureNativeStatus &) const = default;

 private:
  bool available_;
  bool active_;
};

}  // namespace qf
