#pragma once
// Measures one enabled local audio track through the engine and offers the checked results as a
// synchronous stream of samples (the `sample` signal). Foreign, malformed, stale or out-of-range
// level events are dropped silently. Never restarted; close is single-flight. UI thread only.
#include "core/async/shared_operation.h"
#include "core/strict_json.h"
#include "webrtc/channel/media_stream_native.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace qf {

class WebRTC;

struct LocalAudioLevelSample {
  qint64 sequence = 0;
  qint64 capturedAtMonotonicMicroseconds = 0;
  double normalizedRms = 0.0;
  double normalizedPeak = 0.0;
};

class LocalAudioLevelMonitor : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kStartTimeout{3000};
  static constexpr std::chrono::milliseconds kStopTimeout{2000};

  // Interval between 100 ms and 1 s inclusive, sent in whole milliseconds rounded up.
  static QCoro::Task<std::unique_ptr<LocalAudioLevelMonitor>> start(WebRTC &webrtc,
                                                                    std::chrono::duration<double, std::milli> interval,
                                                                    MediaStreamTrackPtr track);
  ~LocalAudioLevelMonitor() override;

  const QString &monitorId() const { return monitorId_; }
  const QString &trackId() const { return trackId_; }
  bool isClosed() const { return closed_; }

  // Every call returns the same operation.
  QCoro::Task<> close();

 signals:
  void sample(const qf::LocalAudioLevelSample &sample);
  // The sample stream has ended.
  void samplesClosed();

 private:
  LocalAudioLevelMonitor(WebRTC &webrtc, QString monitorId, QString trackId);
  void onEvent(const Json &entry);
  static QCoro::Task<> runClose(WebRTC *webrtc, QString monitorId, QPointer<LocalAudioLevelMonitor> self,
                                SharedOperation<> operation);
  void releaseStream();

  WebRTC *webrtc_;
  QString monitorId_;
  QString trackId_;
  QMetaObject::Connection subscription_;
  qint64 lastSequence_ = -1;
  bool closed_ = false;
  bool streamClosed_ = false;
  std::optional<SharedOperation<>> closeOperation_;
};

}  // namespace qf

Q_DECLARE_METATYPE(qf::LocalAudioLevelSample)
