/*
 * Runs one offer/answer exchange inside a single process: the viewer makes the offer, the camera
 * answers, and each side's ICE candidates are handed straight to the other without a signalling
 * server. connect() installs callbacks that write their results into the public fields, so a test
 * sets viewerAudio and configuration first, awaits connect(), then polls the fields with
 * waitUntil. Work started from a callback cannot be awaited there, so it is kept in pending_ and
 * collected by close().
 */
#pragma once
// Two peers of one engine connected on loopback through host candidates: a camera peer that sends
// a local capture stream and a viewer peer that receives it, driven through the application's
// bridge objects the way the live peer driver drives them. For tests and the live benchmark.
#include "core/strict_json.h"
#include "support/test_helpers.h"
#include "webrtc/channel/media_stream_native.h"
#include "webrtc/channel/rtc_peer_connection_native.h"
#include "webrtc/channel/rtc_video_renderer.h"
#include "webrtc/channel/webrtc.h"

#include <QDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace qf::testing {

// processUntil with the bound in milliseconds, as the loopback tests and benchmark call it.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs) {
  return processUntil(done, std::chrono::milliseconds(timeoutMs));
}

// With no ICE servers there is no STUN or TURN candidate to gather. The bundle and mux policies
// put all media and RTCP on one transport.
inline Json loopbackPeerConfiguration() {
  return Json{{"sdpSemantics", "unified-plan"},
              {"iceServers", Json::array()},
              {"bundlePolicy", "max-bundle"},
              {"rtcpMuxPolicy", "require"}};
}

// The sizes and rate are "ideal" values, so a source that cannot match them may deliver something
// else instead of failing the capture.
inline Json captureConstraints(int width, int height, int frameRate, bool audio) {
  return Json{{"audio", audio},
              {"video", Json{{"width", Json{{"ideal", width}}},
                             {"height", Json{{"ideal", height}}},
                             {"frameRate", Json{{"ideal", frameRate}}}}}};
}

class LoopbackPeers {
 public:
  // Only a reference is kept, so the WebRTC object must outlive this one.
  explicit LoopbackPeers(WebRTC &webrtc) : webrtc_(webrtc) {}
  // Blocks until close() has finished, unless a caller has already started it.
  ~LoopbackPeers() {
    if (!closed_) waitForTask(close());
  }

  std::unique_ptr<RTCPeerConnectionNative> camera;
  std::unique_ptr<RTCPeerConnectionNative> viewer;
  RTCRtpSenderPtr cameraSender;
  MediaStreamTrackPtr remoteVideo;
  MediaStreamPtr remoteStream;
  std::unique_ptr<RTCVideoRenderer> renderer;
  // The viewer's audio transceiver direction ("sendrecv" negotiates a talk sender in advance).
  TransceiverDirection viewerAudio = TransceiverDirection::Inactive;
  RTCRtpSenderPtr viewerAudioSender;
  MediaStreamTrackPtr cameraReceivedAudio;
  // Follows the latest state, so it falls back to false when the connection leaves Connected.
  bool cameraConnected = false;
  bool viewerConnected = false;
  int framesRendered = 0;
  // The configuration both peers are made with, and every candidate either side gathered.
  Json configuration = loopbackPeerConfiguration();
  std::vector<QString> gatheredCandidates;

  // Connects the two peers, the camera sending `stream`'s video track; the viewer's renderer shows
  // what arrives.
  QCoro::Task<> connect(MediaStreamPtr stream) {
    camera = co_await RTCFactoryNative::createPeerConnection(webrtc_, configuration, Json::object());
    viewer = co_await RTCFactoryNative::createPeerConnection(webrtc_, configuration, Json::object());
    // Callbacks are set before any description is applied, because setLocalDescription starts
    // candidate gathering. They capture this, so the object must stay at its address until close()
    // clears them.
    camera->onIceCandidate = [this](const RTCIceCandidate &c) { forward(viewer.get(), c); };
    viewer->onIceCandidate = [this](const RTCIceCandidate &c) { forward(camera.get(), c); };
    camera->onConnectionState = [this](RTCPeerConnectionState s) {
      cameraConnected = s == RTCPeerConnectionState::Connected;
    };
    viewer->onConnectionState = [this](RTCPeerConnectionState s) {
      viewerConnected = s == RTCPeerConnectionState::Connected;
    };
    viewer->onTrack = [this](const RTCTrackEvent &event) {
      // The renderer is attached through a stream, so a video track announced without one is
      // passed over.
      if (event.track->kind() != QLatin1String("video") || event.streams.empty()) return;
      remoteVideo = event.track;
      remoteStream = event.streams.front();
      attachRenderer();
    };
    camera->onTrack = [this](const RTCTrackEvent &event) {
      if (event.track->kind() == QLatin1String("audio")) cameraReceivedAudio = event.track;
    };
    // Made before negotiation begins, so onTrack finds a renderer to attach.
    renderer = std::make_unique<RTCVideoRenderer>(webrtc_);
    QObject::connect(renderer.get(), &RTCVideoRenderer::frameChanged, [this] { ++framesRendered; });
    co_await renderer->initialize();

    cameraSender = co_await camera->addTrack(stream->getVideoTracks().front(), stream);
    // addTrack leaves the new transceiver able to receive too. Its sender id identifies it, and it
    // is narrowed to sending.
    for (const auto &transceiver : co_await camera->getTransceivers()) {
      if (transceiver->sender()->senderId() == cameraSender->senderId()) {
        co_await transceiver->setDirection(TransceiverDirection::SendOnly);
      }
    }
    co_await viewer->addTransceiver(RTCRtpMediaType::video, TransceiverDirection::RecvOnly);
    // An audio section is offered even when the direction is Inactive.
    auto audio = co_await viewer->addTransceiver(RTCRtpMediaType::audio, viewerAudio);
    viewerAudioSender = audio->sender();
    Json receive{{"mandatory", Json{{"OfferToReceiveAudio", false}, {"OfferToReceiveVideo", true}}},
                 {"optional", Json::array()}};
    auto offer = co_await viewer->createOffer(receive);
    co_await viewer->setLocalDescription(offer);
    // The camera needs the remote offer before it can create an answer to it.
    co_await camera->setRemoteDescription(offer);
    auto answer = co_await camera->createAnswer(receive);
    co_await camera->setLocalDescription(answer);
    co_await viewer->setRemoteDescription(answer);
    offerSdp = offer.sdp;
    answerSdp = answer.sdp;
  }

  QCoro::Task<> close() {
    // Set before the first suspension, so the destructor does not start a second close.
    closed_ = true;
    for (auto *pc : {camera.get(), viewer.get()}) {
      if (pc == nullptr) continue;
      // Cleared first, so late events neither change the fields nor add to pending_ while the loop
      // below walks it.
      pc->onIceCandidate = nullptr;
      pc->onConnectionState = nullptr;
      pc->onTrack = nullptr;
      // A failed close must not keep the peer from being disposed.
      try {
        co_await pc->close();
      } catch (...) {
      }
      co_await pc->dispose();
    }
    if (renderer) {
      co_await renderer->dispose();
    }
    for (auto &task : pending_) co_await std::move(task);
    pending_.clear();
  }

  QString offerSdp;
  QString answerSdp;

 private:
  void forward(RTCPeerConnectionNative *to, const RTCIceCandidate &candidate) {
    if (to == nullptr) return;
    // Recorded before the attempt to add it, so refused candidates are listed too; one without
    // text becomes an empty string.
    gatheredCandidates.push_back(candidate.candidate.value_or(QString()));
    // The coroutine takes everything as parameters, which are copied into its frame. Captures
    // would belong to the lambda, which is gone once forward() returns while the task may still be
    // suspended.
    auto add = [](RTCPeerConnectionNative *pc, RTCIceCandidate c) -> QCoro::Task<> {
      try {
        co_await pc->addCandidate(c);
      } catch (...) {
      }
    };
    pending_.push_back(add(to, candidate));
  }
  // Called from onTrack after remoteStream and remoteVideo are set, since both are read here. An
  // attach failure is swallowed and shows only as framesRendered not rising.
  void attachRenderer() {
    auto attach = [](RTCVideoRenderer *r, MediaStreamPtr s, QString id) -> QCoro::Task<> {
      try {
        co_await r->setSrcObject(s, id);
      } catch (...) {
      }
    };
    pending_.push_back(attach(renderer.get(), remoteStream, remoteVideo->id()));
  }

  WebRTC &webrtc_;
  std::vector<QCoro::Task<>> pending_;
  bool closed_ = false;
};

}  // namespace qf::testing
