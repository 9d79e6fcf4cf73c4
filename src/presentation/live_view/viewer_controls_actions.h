#pragma once
// What the viewer controls card and the focus tray call: plain actions that start their work and
// return, the live view following their outcomes through its state. UI thread only.
#include "media/live/live_peer_state.h"

#include <functional>

namespace qf {

struct ViewerControlsActions {
  std::function<void()> retry;
  std::function<void()> endLiveView;
  std::function<void()> startTalking;
  std::function<void()> stopTalking;
  std::function<void()> takeSnapshot;
  std::function<void()> toggleRecording;
  std::function<void()> zoomIn;
  std::function<void()> zoomOut;
  std::function<void()> rotate;
  std::function<void()> resetDisplay;
  std::function<void()> chooseLowLightLevel;
  std::function<void()> toggleRemoteAudio;
  std::function<void()> switchLens;
  std::function<void(bool)> setTorch;
  std::function<void(double)> setSensorZoom;
  std::function<void(LiveVideoProfile)> setVideoQuality;
};

}  // namespace qf
