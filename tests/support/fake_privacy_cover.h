/*
 * Lets a test step through a reveal by hand. The cover hands out a generation, records the ones it
 * is asked to complete and stays covered until a completion is accepted. The scheduler stores
 * callbacks and runs them only in finishFrame().
 */
#pragma once
// Stand-ins for the native privacy cover and the frame scheduler: the test decides when frames
// finish and what the native layer answers.
#include "platform/privacy_cover/platform_native_privacy_cover.h"
#include "platform/privacy_cover/privacy_cover_frame_scheduler.h"

#include <deque>
#include <map>
#include <stdexcept>
#include <vector>

namespace qf::testing {

class FakePrivacyCover : public PlatformNativePrivacyCover {
 public:
  std::optional<qint64> prepareReveal() override {
    ++prepareCalls;
    if (throwOnPrepare) throw std::runtime_error("channel failure");
    return revealGeneration;
  }
  bool completeReveal(qint64 generation) override {
    completedGenerations.push_back(generation);
    // With {false, true} queued, the first call is refused and stays covered, the second uncovers,
    // and a third finds the queue empty and is accepted.
    if (!completeAnswers.empty()) {
      const bool answer = completeAnswers.front();
      completeAnswers.pop_front();
      if (answer) covered = false;
      return answer;
    }
    covered = false;
    return true;
  }

  std::optional<qint64> revealGeneration = 7;
  bool throwOnPrepare = false;
  std::deque<bool> completeAnswers;  // answers used in order; then true
  int prepareCalls = 0;
  std::vector<qint64> completedGenerations;
  bool covered = true;
};

class FakeFrameScheduler : public PrivacyCoverFrameScheduler {
 public:
  void scheduleFrame() override { ++frameRequests; }
  void addPostFrameCallback(std::function<void()> callback) override { postFrame.push_back(std::move(callback)); }
  int addTimingsCallback(TimingsCallback callback) override {
    timings.emplace(nextHandle, std::move(callback));
    return nextHandle++;
  }
  void removeTimingsCallback(int handle) override { timings.erase(handle); }
  qint64 currentFrameNumber() const override { return frame; }

  // One frame starts and finishes.
  void finishFrame() {
    ++frame;
    // The list is taken out first, so a callback added during this loop waits for the next frame.
    auto callbacks = std::exchange(postFrame, {});
    for (auto &callback : callbacks) callback();
    // Callbacks may add or remove entries, so a copy is walked. The lookup skips one removed
    // earlier in this frame; one added now first hears the next frame.
    auto current = timings;
    for (auto &[handle, callback] : current) {
      if (timings.count(handle)) callback({frame});
    }
  }

  qint64 frame = 100;
  int frameRequests = 0;
  std::vector<std::function<void()>> postFrame;
  std::map<int, TimingsCallback> timings;
  int nextHandle = 1;
};

}  // namespace qf::testing
