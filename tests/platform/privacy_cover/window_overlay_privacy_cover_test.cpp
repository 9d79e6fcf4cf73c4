/*
 * Runs the reveal handshake against the real overlay cover in a real window and checks that the
 * cover comes off only after the content has painted again. A recording wrapper sits between the
 * handshake and the cover, notes the content's paint count at each call and passes the call on.
 * The second test calls the cover directly to show that a generation is good for one covering
 * only.
 */
#include "platform/privacy_cover/window_overlay_privacy_cover.h"

#include "platform/privacy_cover/frame_timings_privacy_cover_frame_scheduler.h"
#include "platform/privacy_cover/privacy_cover_reveal_handshake.h"
#include "support/test_helpers.h"

#include <QApplication>
#include <QPainter>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;

class CountingContent : public QWidget {
 public:
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent *) override {
    ++paints;
    QPainter(this).fillRect(rect(), Qt::darkCyan);
  }
};

// Records how many times the content had painted when each call reached the native layer.
class RecordingCover : public PlatformNativePrivacyCover {
 public:
  RecordingCover(WindowOverlayPrivacyCover *cover, CountingContent *content) : cover_(cover), content_(content) {}
  std::optional<qint64> prepareReveal() override {
    paintsAtPrepare = content_->paints;
    return cover_->prepareReveal();
  }
  bool completeReveal(qint64 generation) override {
    paintsAtComplete = content_->paints;
    return cover_->completeReveal(generation);
  }
  // -1 means the call has not come yet, which a paint count of 0 could not express.
  int paintsAtPrepare = -1;
  int paintsAtComplete = -1;

 private:
  // Not owned: both belong to the test's window, which is declared before the recorder and so
  // outlives it.
  WindowOverlayPrivacyCover *cover_;
  CountingContent *content_;
};

TEST(WindowOverlayPrivacyCoverTest, CoverComesOffOnlyAfterTheContentPaintedAgain) {
  QWidget window;
  window.resize(400, 300);
  auto *content = new CountingContent;
  (new QVBoxLayout(&window))->addWidget(content);
  auto *cover = new WindowOverlayPrivacyCover(&window);
  auto *scheduler = new FrameTimingsPrivacyCoverFrameScheduler(&window);
  RecordingCover recording(cover, content);
  ASSERT_TRUE(cover->isCovered());

  PrivacyCoverRevealHandshakeOptions options;
  options.cover = [&recording] { return &recording; };
  options.frameScheduler = [scheduler] { return scheduler; };
  options.isCurrent = [](qint64) { return true; };
  options.frameIsSafe = [] { return true; };
  // Declared last, so it is destroyed before the recorder and the window that its callbacks lead
  // to.
  PrivacyCoverRevealHandshake handshake(options);
  window.show();
  handshake.armFor(1);

  ASSERT_TRUE(processUntil([&] { return !cover->isCovered(); }));
  EXPECT_GE(recording.paintsAtPrepare, 0);
  EXPECT_GT(recording.paintsAtComplete, recording.paintsAtPrepare)
      << "a frame of the content was painted between prepare and complete";
  EXPECT_FALSE(window.findChild<QWidget *>("native-privacy-cover")->isVisible());
}

TEST(WindowOverlayPrivacyCoverTest, EachCoveringHasItsOwnGeneration) {
  QWidget window;
  window.resize(200, 200);
  WindowOverlayPrivacyCover cover(&window);
  const auto first = cover.prepareReveal();
  ASSERT_TRUE(first.has_value());
  // Covering again while the cover is still up starts a new generation, which makes the first one
  // stale.
  cover.cover();
  EXPECT_FALSE(cover.completeReveal(*first)) << "a reveal for an older covering is refused";
  EXPECT_TRUE(cover.isCovered());
  const auto second = cover.prepareReveal();
  EXPECT_TRUE(cover.completeReveal(*second));
  EXPECT_FALSE(cover.prepareReveal().has_value()) << "nothing to reveal once the cover is off";

  window.show();
  window.hide();
  EXPECT_TRUE(cover.isCovered()) << "hiding the window puts the cover up";
}

}  // namespace
}  // namespace qf
