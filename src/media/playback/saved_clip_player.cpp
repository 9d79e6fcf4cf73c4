#include "media/playback/saved_clip_player.h"

#include "domain/media/media_library_exception.h"
#include "media/playback/libmpv_library.h"
#include "media/playback/libmpv_saved_clip_player.h"

#include <QRegularExpression>

#include <clocale>
#include <mutex>
#include <optional>

namespace qf {

namespace {

std::mutex savedClipRuntimeMutex;
std::optional<bool> savedClipRuntimeResult;

bool ensureLibmpvInitialized() {
  std::lock_guard lock(savedClipRuntimeMutex);
  if (!savedClipRuntimeResult) savedClipRuntimeResult = initializeSavedClipNativeRuntime();
  return *savedClipRuntimeResult;
}

bool isAcceptedSavedClipAddress(const QUrl &address) {
  if (!address.isValid()) return false;
  const QString scheme = address.scheme();
  if (scheme == QLatin1String("file")) return true;
  return scheme == QLatin1String("http") && address.host() == QLatin1String("127.0.0.1");
}

}  // namespace

SavedClipPlaybackBackend savedClipPlaybackBackendFor() { return SavedClipPlaybackBackend::libmpv; }

bool supportsSavedClipPlayback() {
  // Whether clips really play here: the backend's library loads and its process-wide preconditions hold.
  switch (savedClipPlaybackBackendFor()) {
    case SavedClipPlaybackBackend::libmpv: return ensureLibmpvInitialized();
    case SavedClipPlaybackBackend::videoPlayer:
    case SavedClipPlaybackBackend::unavailable: break;
  }
  return false;
}

void initializeSavedClipPlayback() {
  // Only the locale here: the library itself is loaded when the first clip is opened, so that start-up
  // does not wait for it.
  if (savedClipPlaybackBackendFor() == SavedClipPlaybackBackend::libmpv) (void)std::setlocale(LC_NUMERIC, "C");
}

bool initializeSavedClipNativeRuntime() {
  try {
    // The library must be the major version this build was made against.
    const LibmpvLibrary *library = loadLibmpv();
    if (library == nullptr || (library->clientApiVersion() >> 16) != (MPV_CLIENT_API_VERSION >> 16)) return false;
    // libmpv parses numbers with the C locale and refuses to start under any other numeric locale,
    // which Qt's application object may have set from the environment.
    return std::setlocale(LC_NUMERIC, "C") != nullptr;
  } catch (...) {
    return false;
  }
}

bool savedClipEnded(const SavedClipPlayer &player) {
  const std::chrono::microseconds duration = player.duration();
  return player.isInitialized() && !player.isPlaying() && duration.count() > 0 &&
         player.position() >= duration - std::chrono::milliseconds(250);
}

QCoro::Task<> toggleSavedClipPlayback(SavedClipPlayer &player) {
  if (player.isPlaying()) {
    co_await player.pause();
    co_return;
  }
  if (savedClipEnded(player)) co_await player.seekTo(std::chrono::microseconds::zero());
  co_await player.play();
}

QUrl servedSavedClipAddress(const QUrl &address) {
  static const QRegularExpression cloudClipPath(QStringLiteral("\\A/v1/remote-media/([0-9a-f]{64})\\z"));
  if (address.scheme() != QLatin1String("http")) return address;
  const QRegularExpressionMatch match = cloudClipPath.match(address.path(QUrl::FullyEncoded));
  if (!match.hasMatch()) return address;
  QUrl served = address;
  served.setPath(QStringLiteral("/v1/media/") + match.captured(1), QUrl::StrictMode);
  return served;
}

std::unique_ptr<SavedClipPlayer> createSavedClipPlayer(const QUrl &address, SavedClipPlayerOptions options) {
  if (!isAcceptedSavedClipAddress(address)) throw MediaLibraryException(MediaLibraryFailureCode::invalidInput);
  switch (savedClipPlaybackBackendFor()) {
    case SavedClipPlaybackBackend::libmpv:
      if (!ensureLibmpvInitialized()) throw MediaLibraryException(MediaLibraryFailureCode::storageReadFailed);
      return std::make_unique<LibmpvSavedClipPlayer>(servedSavedClipAddress(address), options);
    case SavedClipPlaybackBackend::videoPlayer:
    case SavedClipPlaybackBackend::unavailable: break;
  }
  throw MediaLibraryException(MediaLibraryFailureCode::invalidInput);
}

}  // namespace qf
