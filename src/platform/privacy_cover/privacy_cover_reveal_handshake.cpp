/*
 * Runs the reveal as a chain of callbacks: armFor() requests a frame, prepare() fetches the reveal
 * generation once that frame is done, awaitRasterizedFrame() waits for a later frame, and
 * onTimings() passes on to complete() or retry(). Between steps the object keeps the armed
 * generation, the attempt count and at most one timings callback with its timer. Two generations
 * travel along: the owner's, which isActiveFor() checks, and the cover's, which is handed back to
 * completeReveal().
 */
#include "platform/privacy_cover/privacy_cover_reveal_handshake.h"

#include <QPointer>

#include <algorithm>

namespace qf {

PrivacyCoverRevealHandshake::PrivacyCoverRevealHandshake(PrivacyCoverRevealHandshakeOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)) {}

PrivacyCoverRevealHandshake::~PrivacyCoverRevealHandshake() { dispose(); }

bool PrivacyCoverRevealHandshake::isActiveFor(qint64 generation) const {
  // An unset isCurrent counts as inactive. After cancel() the optional is empty and equals no
  // number, so callbacks that arrive while nothing is armed do nothing.
  return !disposed_ && armedGeneration_ == generation && options_.isCurrent && options_.isCurrent(generation);
}

void PrivacyCoverRevealHandshake::armFor(qint64 generation) {
  // Any wait left from the previous arming is dropped first; the count then restarts at zero,
  // which gives the new arming its full number of attempts.
  cancel();
  if (disposed_) return;
  armedGeneration_ = generation;
  attempts_ = 0;
  schedule(generation);
}

void PrivacyCoverRevealHandshake::cancel() {
  if (timingsCallback_) removeTimingsCallback(*timingsCallback_);
  frameTimeout_.reset();
  armedGeneration_.reset();
}

void PrivacyCoverRevealHandshake::dispose() {
  cancel();
  disposed_ = true;
}

void PrivacyCoverRevealHandshake::schedule(qint64 generation) {
  PrivacyCoverFrameScheduler *scheduler = options_.frameScheduler ? options_.frameScheduler() : nullptr;
  if (!scheduler) return;
  // The scheduler may outlive this object: the callback checks that it is still here.
  QPointer<PrivacyCoverRevealHandshake> self(this);
  scheduler->addPostFrameCallback([self, generation] {
    if (self && self->isActiveFor(generation)) self->prepare(generation);
  });
  scheduler->scheduleFrame();
}

void PrivacyCoverRevealHandshake::prepare(qint64 generation) {
  if (!isActiveFor(generation)) return;
  ++attempts_;
  PlatformNativePrivacyCover *cover = options_.cover ? options_.cover() : nullptr;
  std::optional<qint64> revealGeneration;
  try {
    // A null cover is treated like one with nothing to reveal, so it ends the chain without a
    // retry. In complete() a null cover counts as a refusal and is retried.
    revealGeneration = cover ? cover->prepareReveal() : std::nullopt;
  } catch (...) {
    report(std::current_exception(), "preparing");
    retry(generation);
    return;
  }
  // Nothing to reveal ends the handshake quietly.
  if (isActiveFor(generation) && revealGeneration) awaitRasterizedFrame(generation, *revealGeneration);
}

void PrivacyCoverRevealHandshake::awaitRasterizedFrame(qint64 generation, qint64 revealGeneration) {
  if (!isActiveFor(generation)) return;
  PrivacyCoverFrameScheduler *scheduler = options_.frameScheduler ? options_.frameScheduler() : nullptr;
  if (!scheduler) return;
  if (timingsCallback_) removeTimingsCallback(*timingsCallback_);
  // Only a frame that starts after this moment can show what is current now.
  const qint64 target = scheduler->currentFrameNumber() + 1;
  // The callback has to know its own handle, which exists only once addTimingsCallback() has
  // returned. Both sides therefore share an int that is filled in afterwards.
  auto handle = std::make_shared<int>(0);
  QPointer<PrivacyCoverRevealHandshake> self(this);
  *handle =
      scheduler->addTimingsCallback([self, generation, revealGeneration, handle, target](const QList<qint64> &frames) {
        if (self) self->onTimings(generation, revealGeneration, *handle, target, frames);
      });
  timingsCallback_ = *handle;
  frameTimeout_ = std::make_unique<QTimer>();
  frameTimeout_->setSingleShot(true);
  // The handle identifies this wait. Once another wait has replaced timingsCallback_, the
  // comparison fails and the old timeout has no effect.
  const int timedOutHandle = *handle;
  connect(frameTimeout_.get(), &QTimer::timeout, this, [this, generation, revealGeneration, timedOutHandle] {
    if (!isActiveFor(generation) || timingsCallback_ != timedOutHandle) return;
    // A frame that never comes does not use up an attempt: wait again with a new target.
    QMetaObject::invokeMethod(
        this,
        [this, generation, revealGeneration, timedOutHandle] {
          // This runs after the timer's signal has returned, because removeTimingsCallback()
          // destroys that timer and must not do so while it is emitting. The checks are repeated
          // since the frame may have come, or the arming ended, while the call was queued.
          if (!isActiveFor(generation) || timingsCallback_ != timedOutHandle) return;
          removeTimingsCallback(timedOutHandle);
          awaitRasterizedFrame(generation, revealGeneration);
        },
        Qt::QueuedConnection);
  });
  frameTimeout_->start(options_.frameWait);
  scheduler->scheduleFrame();
}

void PrivacyCoverRevealHandshake::onTimings(qint64 generation, qint64 revealGeneration, int handle, qint64 target,
                                            const QList<qint64> &frames) {
  // When the arming no longer applies but this callback is still the registered one, it is removed
  // here; a stale handle leaves the current registration alone.
  if (!isActiveFor(generation) || timingsCallback_ != handle) {
    if (timingsCallback_ == handle) removeTimingsCallback(handle);
    return;
  }
  // If frame 41 was the last one started when the wait began, the target is 42: a report of {41}
  // is ignored and {41, 42} ends the wait.
  const bool reached = std::any_of(frames.begin(), frames.end(), [target](qint64 frame) { return frame >= target; });
  if (!reached) return;
  removeTimingsCallback(handle);
  // Without a frameIsSafe test the frame counts as not showable, so the cover stays up and the
  // attempt goes to retry().
  const bool safe = options_.frameIsSafe ? options_.frameIsSafe() : false;
  if (safe) {
    complete(generation, revealGeneration);
  } else {
    retry(generation);
  }
}

void PrivacyCoverRevealHandshake::complete(qint64 generation, qint64 revealGeneration) {
  if (!isActiveFor(generation)) return;
  PlatformNativePrivacyCover *cover = options_.cover ? options_.cover() : nullptr;
  bool revealed = false;
  try {
    revealed = cover && cover->completeReveal(revealGeneration);
  } catch (...) {
    report(std::current_exception(), "completing");
    retry(generation);
    return;
  }
  // completeReveal() may have led to a cancel or a new arming, so the state is checked again.
  // After a success nothing more is scheduled, and armedGeneration_ keeps its value until the next
  // cancel() or armFor().
  if (!isActiveFor(generation)) return;
  if (!revealed) retry(generation);
}

void PrivacyCoverRevealHandshake::retry(qint64 generation) {
  if (!isActiveFor(generation)) return;
  // prepare() raises attempts_, so with the default of 3 a failure after the first or second
  // prepare requests another frame, and one after the third reports the limit.
  if (attempts_ < options_.maxPrepareAttempts) {
    schedule(generation);
    return;
  }
  report(std::make_exception_ptr(PrivacyCoverRevealRetryLimitError()), "retrying");
}

void PrivacyCoverRevealHandshake::report(std::exception_ptr error, const char *verb) {
  if (options_.reportError)
    options_.reportError(std::move(error),
                         QString::fromLatin1(verb) + QStringLiteral(" the native privacy cover reveal"));
}

void PrivacyCoverRevealHandshake::removeTimingsCallback(int handle) {
  // Only the handle now registered is acted on, so a second call with the same handle does
  // nothing.
  if (timingsCallback_ != handle) return;
  timingsCallback_.reset();
  frameTimeout_.reset();
  if (PrivacyCoverFrameScheduler *scheduler = options_.frameScheduler ? options_.frameScheduler() : nullptr) {
    scheduler->removeTimingsCallback(handle);
  }
}

}  // namespace qf
