/*
 * Gives the picture-in-picture values their text and hash forms and guards the native status
 * against a contradictory pair. The phase and failure names feed the state's `toString`, and the
 * failure names also supply the text of the coded exception.
 */
#include "presentation/live_view/picture_in_picture_values.h"

#include <stdexcept>

namespace qf {

std::string_view liveViewPictureInPicturePhaseName(LiveViewPictureInPicturePhase phase) {
  switch (phase) {
    case LiveViewPictureInPicturePhase::loading: return "loading";
    case LiveViewPictureInPicturePhase::ready: return "ready";
    case LiveViewPictureInPicturePhase::entering: return "entering";
    case LiveViewPictureInPicturePhase::active: return "active";
    case LiveViewPictureInPicturePhase::unavailable: return "unavailable";
  }
  // Reached just for a number outside the enum. The switch has no default, so compilers can warn
  // when a new phase lacks a name.
  return "unavailable";
}

std::string_view liveViewPictureInPictureFailureName(LiveViewPictureInPictureFailure failure) {
  switch (failure) {
    case LiveViewPictureInPictureFailure::invalidAspectDimensions: return "invalidAspectDimensions";
    case LiveViewPictureInPictureFailure::unavailable: return "unavailable";
    case LiveViewPictureInPictureFailure::transport: return "transport";
    case LiveViewPictureInPictureFailure::invalidResponse: return "invalidResponse";
    case LiveViewPictureInPictureFailure::eventStream: return "eventStream";
    case LiveViewPictureInPictureFailure::rejected: return "rejected";
    case LiveViewPictureInPictureFailure::preNativeCallback: return "preNativeCallback";
  }
  // The same fallback for a failure outside the enum.
  return "transport";
}

QString LiveViewPictureInPictureState::toString() const {
  const std::string_view phaseName = liveViewPictureInPicturePhaseName(phase);
  const std::string_view failureName = lastFailure ? liveViewPictureInPictureFailureName(*lastFailure) : "null";
  // Both arguments go into one `arg` call, which fills the two places in a single pass. The
  // lengths are passed along because a string_view need not end in a null character.
  return QStringLiteral("LiveViewPictureInPictureState(phase: %1, lastFailure: %2)")
      .arg(QLatin1String(phaseName.data(), static_cast<qsizetype>(phaseName.size())),
           QLatin1String(failureName.data(), static_cast<qsizetype>(failureName.size())));
}

size_t qHash(const LiveViewPictureInPictureState &state, size_t seed) {
  // Enumerators count from 0, so -1 keeps "no failure" apart from `invalidAspectDimensions`, which
  // is 0. Phase and failure are the fields `==` compares, so equal states hash alike.
  const int failure = state.lastFailure ? static_cast<int>(*state.lastFailure) : -1;
  return qHashMulti(seed, static_cast<int>(state.phase), failure);
}

LiveViewPictureInPictureNativeStatus::LiveViewPictureInPictureNativeStatus(bool available, bool active)
    : available_(available), active_(active) {
  // Of the four combinations, just active without available is refused.
  if (active && !available) throw std::invalid_argument("An active picture-in-picture window must be available");
}

}  // namespace qf
