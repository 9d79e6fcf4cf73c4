/*
 * Turns level samples of received audio tracks into one on/off flag. watch() compares the tracks
 * it is given with measured_ and starts or stops measurements by track id. Samples stamp a time on
 * their entry, and reevaluate() derives the flag from the newest stamp and arms a timer, so the
 * flag also falls when no more samples come. Starts and releases run as shared operations kept in
 * releases_, which close() waits for once it has dropped every entry.
 */
#include "media/station/received_talk_indicator.h"

#include "core/async/shared_operation.h"

#include <QPointer>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace qf {

// Shared by measured_ and the coroutine that starts the monitor, so either side may let go first.
struct ReceivedTalkIndicator::Measured {
  // Null while the start is pending, and for good if the start failed.
  std::unique_ptr<LocalAudioLevelMonitor> monitor;
  std::optional<Micros> lastHeard;
  // Set when the entry leaves use; a start that finishes later reads it and releases its monitor
  // instead of attaching it.
  bool dropped = false;
};

namespace {

// The coroutine frame owns the monitor, so it outlives its own close() and is destroyed even if
// that throws.
QCoro::Task<> releaseMonitor(std::unique_ptr<LocalAudioLevelMonitor> monitor) {
  if (!monitor) co_return;
  try {
    auto closing = monitor->close();
    co_await std::move(closing);
  } catch (...) {
    // A monitor whose stop failed measures nothing more either way.
  }
}

// Swallows the failure so that one bad release does not keep close() from waiting for the rest.
QCoro::Task<> awaitReleaseQuietly(SharedOperation<> release) {
  try {
    auto waiting = release.result();
    co_await std::move(waiting);
  } catch (...) {
  }
}

}  // namespace

ReceivedTalkIndicator::ReceivedTalkIndicator(ReceivedAudioMonitorStarter start, const MonotonicClock *clock,
                                             QObject *parent)
    : QObject(parent), start_(std::move(start)), clock_(clock ? *clock : systemMonotonicClock()) {
  if (!start_) throw std::invalid_argument("a received audio monitor starter is required");
  expiry_.setSingleShot(true);
  connect(&expiry_, &QTimer::timeout, this, &ReceivedTalkIndicator::reevaluate);
}

ReceivedTalkIndicator::~ReceivedTalkIndicator() {
  // Monitors still held stop with their owner; their release is not awaited here.
  for (auto &[id, measured] : measured_) measured->dropped = true;
}

void ReceivedTalkIndicator::watch(const std::vector<LivePeerController *> &peers) {
  if (closed_) return;
  std::map<QString, MediaStreamTrackPtr> received;
  for (LivePeerController *peer : peers) {
    if (!peer) continue;
    const LivePeerState &state = peer->state();
    if (state.role != LivePeerRole::camera || !state.remoteAudioAvailable) continue;
    for (const MediaStreamTrackPtr &track : peer->receivedAudioTracks()) {
      // The first track with a given id wins, so one shared by two peers is measured once.
      if (track && !track->id().isEmpty()) received.emplace(track->id(), track);
    }
  }
  // Collected first because stopMeasuring() erases from measured_, which would break this loop's
  // iterator. With b and c measured and a and b received, c stops, a starts and b is left alone.
  std::vector<QString> gone;
  for (const auto &[id, measured] : measured_) {
    if (!received.contains(id)) gone.push_back(id);
  }
  for (const QString &id : gone) stopMeasuring(id);
  for (const auto &[id, track] : received) {
    if (!measured_.contains(id)) startMeasuring(track);
  }
  // A stopped track may have been the one heard; decided on the next turn, not inside this call.
  if (!gone.empty() && heard_) QTimer::singleShot(0, this, &ReceivedTalkIndicator::reevaluate);
}

void ReceivedTalkIndicator::startMeasuring(const MediaStreamTrackPtr &track) {
  auto measured = std::make_shared<Measured>();
  const QString id = track->id();
  // Entered before the start runs, so a stop arriving meanwhile finds the entry and can mark it
  // dropped.
  measured_[id] = measured;
  QPointer<ReceivedTalkIndicator> self(this);
  std::erase_if(releases_, [](const SharedOperation<> &release) { return release.isSettled(); });
  // Kept with the releases: a monitor that starts after its track was dropped releases itself, and
  // close() waits for that too.
  releases_.push_back(SharedOperation<>::start([&]() -> QCoro::Task<> {
    // Everything is passed as a parameter and so copied into the coroutine frame; reference
    // captures would dangle after the first suspension.
    return [](QPointer<ReceivedTalkIndicator> self, ReceivedAudioMonitorStarter start, MediaStreamTrackPtr track,
              std::shared_ptr<Measured> measured) -> QCoro::Task<> {
      std::unique_ptr<LocalAudioLevelMonitor> monitor;
      try {
        auto starting = start(track);
        monitor = co_await std::move(starting);
      } catch (...) {
        // A track the engine cannot measure shows nothing; the next watch does not try it again.
        co_return;
      }
      if (!monitor) co_return;
      if (!self || measured->dropped) {
        auto releasing = releaseMonitor(std::move(monitor));
        co_await std::move(releasing);
        co_return;
      }
      const QString trackId = track->id();
      // The indicator is the connection's context, so its destruction disconnects the lambda and
      // the raw pointer is not used afterwards.
      QObject::connect(
          monitor.get(), &LocalAudioLevelMonitor::sample, self.data(),
          [raw = self.data(), trackId](const LocalAudioLevelSample &sample) { raw->noteSample(trackId, sample); });
      measured->monitor = std::move(monitor);
    }(self, start_, track, measured);
  }));
}

void ReceivedTalkIndicator::stopMeasuring(const QString &trackId) {
  auto found = measured_.find(trackId);
  if (found == measured_.end()) return;
  std::shared_ptr<Measured> measured = found->second;
  measured_.erase(found);
  measured->dropped = true;
  // No monitor means the start failed or is still pending; a pending one sees the dropped flag and
  // cleans up itself.
  if (!measured->monitor) return;
  std::erase_if(releases_, [](const SharedOperation<> &release) { return release.isSettled(); });
  releases_.push_back(SharedOperation<>::start([&]() { return releaseMonitor(std::move(measured->monitor)); }));
}

void ReceivedTalkIndicator::noteSample(const QString &trackId, const LocalAudioLevelSample &sample) {
  auto found = measured_.find(trackId);
  if (closed_ || found == measured_.end()) return;
  // A quieter sample does not clear the stamp; only the hold time running out ends it.
  if (sample.normalizedPeak >= kHeardPeak) found->second->lastHeard = clock_.now();
  reevaluate();
}

void ReceivedTalkIndicator::reevaluate() {
  const Micros now = clock_.now();
  std::optional<Micros> latest;
  for (const auto &[id, measured] : measured_) {
    if (measured->lastHeard && (!latest || *measured->lastHeard > *latest)) latest = measured->lastHeard;
  }
  const Micros hold = std::chrono::duration_cast<Micros>(kHold);
  // Heard at 1000 ms, the flag is still on at 2400 ms (1400 < 1500) and off at 2500 ms.
  const bool heard = !closed_ && latest && now - *latest < hold;
  if (heard) {
    // The cast drops the fraction, so one millisecond is added to land past the hold: 600.4 ms
    // left gives 601. If the timer still fires early, it is armed again here.
    expiry_.start(std::chrono::duration_cast<std::chrono::milliseconds>(hold - (now - *latest)) +
                  std::chrono::milliseconds(1));
  } else {
    expiry_.stop();
  }
  if (heard == heard_) return;
  heard_ = heard;
  emit changed();
}

QCoro::Task<> ReceivedTalkIndicator::close() {
  if (!closing_) {
    closed_ = true;
    expiry_.stop();
    std::vector<QString> ids;
    for (const auto &[id, measured] : measured_) ids.push_back(id);
    for (const QString &id : ids) stopMeasuring(id);
    const bool wasHeard = std::exchange(heard_, false);
    // Includes starts still pending; their entries are dropped by now, so they release whatever
    // they obtain.
    std::vector<SharedOperation<>> releases = releases_;
    closing_ = SharedOperation<>::start([&]() -> QCoro::Task<> {
      return [](std::vector<SharedOperation<>> all) -> QCoro::Task<> {
        for (auto &release : all) {
          auto waiting = awaitReleaseQuietly(release);
          co_await std::move(waiting);
        }
      }(std::move(releases));
    });
    // Emitted after closing_ is set, so a slot that calls close() joins this operation instead of
    // beginning another.
    if (wasHeard) emit changed();
  }
  auto waiting = awaitReleaseQuietly(*closing_);
  co_await std::move(waiting);
}

}  // namespace qf
