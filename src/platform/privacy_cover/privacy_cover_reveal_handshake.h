#pragma once
// Removes the native privacy cover only after a fresh frame has been drawn: for an owner generation
// it asks the cover for a reveal generation, waits until a frame started after that moment has
// finished (re-requesting a frame every frameWait while none comes), checks the owner's frame test,
// and then completes the reveal for that generation. Failures and refusals retry after the next
// frame, at most maxPrepareAttempts prepares per arming; then the cover stays until the next arming.
// Every step re-checks that the arming still applies. UI thread only.
#include "platform/privacy_cover/platform_native_privacy_cover.h"
#include "platform/privacy_cover/privacy_cover_frame_scheduler.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qf {

// The state error reported when the prepare attempts of one arming are used up.
class PrivacyCoverRevealRetryLimitError : public std::logic_error {
 public:
  PrivacyCoverRevealRetryLimitError() : std::logic_error("Native privacy cover reveal retry limit reached.") {}
};

struct PrivacyCoverRevealHandshakeOptions {
  std::function<PlatformNativePrivacyCover *()> cover;
  std::function<PrivacyCoverFrameScheduler *()> frameScheduler;
  // True while the owner is mounted and its lifecycle generation equals the given one.
  std::function<bool(qint64 generation)> isCurrent;
  // Whether the frame just drawn shows only what may be shown.
  std::function<bool()> frameIsSafe;
  QString ownerLabel;
  int maxPrepareAttempts = 3;
  std::chrono::milliseconds frameWait{2000};
  // Receives failures with a context such as "preparing the native privacy cover reveal". The
  // application's error boundary drops them; nothing is shown or stored.
  std::function<void(std::exception_ptr error, const QString &context)> reportError;
};

class PrivacyCoverRevealHandshake : public QObject {
  Q_OBJECT

 public:
  explicit PrivacyCoverRevealHandshake(PrivacyCoverRevealHandshakeOptions options, QObject *parent = nullptr);
  ~PrivacyCoverRevealHandshake() override;

  void armFor(qint64 generation);
  void cancel();
  // Cancels and refuses all later work.
  void dispose();

  const QString &ownerLabel() const { return options_.ownerLabel; }

 private:
  bool isActiveFor(qint64 generation) const;
  void schedule(qint64 generation);
  void prepare(qint64 generation);
  void awaitRasterizedFrame(qint64 generation, qint64 revealGeneration);
  void onTimings(qint64 generation, qint64 revealGeneration, int handle, qint64 target, const QList<qint64> &frames);
  void complete(qint64 generation, qint64 revealGeneration);
  void retry(qint64 generation);
  void report(std::exception_ptr error, const char *verb);
  void removeTimingsCallback(int handle);

  PrivacyCoverRevealHandshakeOptions options_;
  std::optional<qint64> armedGeneration_;
  int attempts_ = 0;
  std::optional<int> timingsCallback_;
  std::unique_ptr<QTimer> frameTimeout_;
  bool disposed_ = false;
};

}  // namespace qf
