// The durable live view over a real durable viewer session whose authorization cannot be reached: the
// session fails with a saved recovery, and the screen's ways out are driven by their object names.
// Leaving asks whether to keep the recovery, with keeping as the default (Enter never abandons);
// abandoning goes through the session, and a failed abandonment keeps the screen with its message.
#include "presentation/live_view/durable_live_view_screen.h"

#include "media/durable_viewer/durable_viewer_errors.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

using P = DurableViewerSessionPhase;

// A control plane that cannot be reached: every grant fails before a lease exists, so the attempt
// stays saved; abandoning it succeeds or fails as told.
class UnreachablePort final : public DurableViewerAuthorizationPort, public DurableViewerPendingRecoveryPort {
 public:
  QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>> create(QString, QString) override {
    ++creates;
    throw std::runtime_error("unreachable");
    co_return std::shared_ptr<DurableViewerAuthorizationLease>();
  }
  QCoro::Task<> abandonPendingRecovery(QString, QString) override {
    ++abandons;
    if (!abandonSucceeds) throw std::runtime_error("keychain");
    co_return;
  }
  int creates = 0;
  int abandons = 0;
  bool abandonSucceeds = true;
};

class DurableLiveViewScreenTest : public ::testing::Test {
 protected:
  void open(bool abandonSucceeds = true) {
    auto port = std::make_unique<UnreachablePort>();
    port->abandonSucceeds = abandonSucceeds;
    port_ = port.get();
    DurableViewerSessionOptions options;
    options.spaceId = QStringLiteral("space-1");
    options.cameraId = QStringLiteral("camera-1");
    session = std::make_unique<DurableViewerSessionController>(options, std::move(port));
    screen = std::make_unique<DurableLiveViewScreen>(session.get(), QStringLiteral("  Porch  "),
                                                     QStringList{QStringLiteral("live_view"), QStringLiteral("talk")});
    QObject::connect(screen.get(), &DurableLiveViewScreen::popRequested, [this] { ++pops; });
    screen->resize(900, 700);
    screen->show();
    ASSERT_TRUE(testing::processUntil([&] { return session->state().phase == P::failed; }));
  }

  template <typename T>
  T *named(const char *name) const {
    return screen->findChild<T *>(QString::fromLatin1(name));
  }
  QDialog *dialog(const char *key) const {
    QDialog *found = nullptr;
    testing::processUntil([&] {
      found = nullptr;
      for (QDialog *candidate : screen->findChildren<QDialog *>(QString::fromLatin1(key))) {
        if (candidate->isVisible()) found = candidate;
      }
      return found != nullptr;
    });
    return found;
  }
  bool shows(const QString &text) const { return testing::visibleTexts(screen.get()).contains(text); }

  std::unique_ptr<DurableViewerSessionController> session;
  std::unique_ptr<DurableLiveViewScreen> screen;
  UnreachablePort *port_ = nullptr;
  int pops = 0;
};

TEST_F(DurableLiveViewScreenTest, AFailedStartWithASavedRecoveryOffersBothWaysOut) {
  open();
  EXPECT_EQ(session->state().cancellationConfirmed, false);
  ASSERT_TRUE(session->canAbandonFailedRecovery());
  EXPECT_TRUE(shows(QStringLiteral("Porch")));
  EXPECT_TRUE(shows(QStringLiteral("Live session could not start")));
  EXPECT_TRUE(named<QWidget>("durable-live-phase-failed"));
  EXPECT_TRUE(named<QPushButton>("durable-live-abandon-saved-recovery")->isVisible());
  EXPECT_TRUE(named<QPushButton>("durable-live-back-after-failure")->isVisible());
  EXPECT_TRUE(
      shows(QStringLiteral("Keeping recovery is the safe default. A fresh session remains blocked until "
                           "cancellation succeeds or you explicitly abandon the saved retry key.")));
  // Before any authorization, the snapshot's grants narrowed by the switches.
  EXPECT_TRUE(
      shows(QStringLiteral("Permissions from the latest Space snapshot; the live authorization will be "
                           "checked again.")));
  EXPECT_TRUE(named<QLabel>("durable-live-permissions")->text().contains(QStringLiteral("Camera control not granted")));
  EXPECT_TRUE(named<QWidget>("durable-live-tablet-layout"));
  screen->resize(699, 700);
  QApplication::processEvents();
  EXPECT_TRUE(named<QWidget>("durable-live-compact-layout"));
}

TEST_F(DurableLiveViewScreenTest, EnterInTheLeaveDialogKeepsTheRecovery) {
  open();
  named<QPushButton>("durable-live-close")->click();
  QDialog *ask = dialog("durable-live-leave-recovery-dialog");
  ASSERT_NE(ask, nullptr);
  auto *keep = ask->findChild<QPushButton *>(QStringLiteral("durable-live-leave-and-keep-recovery"));
  auto *abandon = ask->findChild<QPushButton *>(QStringLiteral("durable-live-abandon-and-leave"));
  ASSERT_TRUE(keep && abandon);
  EXPECT_TRUE(keep->isDefault());
  EXPECT_FALSE(abandon->isDefault());
  QTest::keyClick(ask, Qt::Key_Return);
  ASSERT_TRUE(testing::processUntil([&] { return pops == 1; }));
  EXPECT_EQ(port_->abandons, 0) << "the retry key stays for the recovery card";
  EXPECT_EQ(session->state().phase, P::failed);
}

TEST_F(DurableLiveViewScreenTest, LeaveChoicesStayAbandonOrReportAFailedAbandonment) {
  struct Case {
    const char *button;
    bool abandonSucceeds;
    int pops;
    int abandons;
    P phase;
  };
  const std::vector<Case> cases = {
      {"durable-live-stay-with-recovery", true, 0, 0, P::failed},
      {"durable-live-abandon-and-leave", true, 1, 1, P::recoveryAbandoned},
      {"durable-live-abandon-and-leave", false, 0, 1, P::failed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.button) + (c.abandonSucceeds ? "" : " failing"));
    pops = 0;
    open(c.abandonSucceeds);
    named<QPushButton>("durable-live-close")->click();
    QDialog *ask = dialog("durable-live-leave-recovery-dialog");
    ASSERT_NE(ask, nullptr);
    ask->findChild<QPushButton *>(QString::fromLatin1(c.button))->click();
    ASSERT_TRUE(testing::processUntil([&] { return port_->abandons == c.abandons; }));
    testing::processUntil(
        [&] { return session->state().phase == c.phase && pops == c.pops && (c.pops || !screen->isBusy()); });
    EXPECT_EQ(session->state().phase, c.phase);
    EXPECT_EQ(pops, c.pops);
    if (!c.abandonSucceeds) {
      EXPECT_EQ(screen->transientMessage(), QStringLiteral("Saved recovery could not be removed."));
      EXPECT_TRUE(named<QLabel>("durable-live-recovery-abandon-failed")->isVisible());
    }
    screen.reset();
    session.reset();
  }
}

TEST_F(DurableLiveViewScreenTest, AbandonFromTheSurfaceAsksFirstAndStays) {
  open();
  named<QPushButton>("durable-live-abandon-saved-recovery")->click();
  QDialog *ask = dialog("durable-live-abandon-recovery-dialog");
  ASSERT_NE(ask, nullptr);
  ask->findChild<QPushButton *>(QStringLiteral("durable-live-keep-recovery"))->click();
  QApplication::processEvents();
  EXPECT_EQ(port_->abandons, 0);
  named<QPushButton>("durable-live-abandon-saved-recovery")->click();
  ask = dialog("durable-live-abandon-recovery-dialog");
  ASSERT_NE(ask, nullptr);
  ask->findChild<QPushButton *>(QStringLiteral("durable-live-confirm-abandon-recovery"))->click();
  ASSERT_TRUE(testing::processUntil([&] { return session->state().phase == P::recoveryAbandoned; }));
  EXPECT_EQ(pops, 0);
  EXPECT_TRUE(shows(QStringLiteral("Saved recovery removed")));
  EXPECT_FALSE(named<QPushButton>("durable-live-abandon-saved-recovery")->isVisible());
}

TEST(DurableAuthorizationPresentationTest, PhasesAndFailuresReadAsTheUserNeedsThem) {
  DurableViewerSessionState state;
  state.phase = P::reconnecting;
  state.reconnectAttempt = 3;
  EXPECT_TRUE(durableAuthorizationPresentation(state, true).message.endsWith(QStringLiteral("Attempt 3.")));
  EXPECT_EQ(durableAuthorizationPresentation(state, true).status, QStringLiteral("Reconnecting"));
  state = durableViewerFailedState(DurableLiveTerminalDisposition::retryable, false);
  EXPECT_EQ(durableAuthorizationPresentation(state, true).title, QStringLiteral("Live session ended"));
  EXPECT_EQ(durableAuthorizationPresentation(state, false).title, QStringLiteral("Live session could not start"));
  EXPECT_EQ(durableFailureNote(state, false, true),
            QStringLiteral("The live session ended, but server revocation could not be confirmed. The completed "
                           "authorization was not reused and will expire automatically."));
  state = durableViewerFailedState(DurableLiveTerminalDisposition::priorityPreempted, true);
  EXPECT_EQ(durableAuthorizationPresentation(state, true).status, QStringLiteral("Replaced"));
  EXPECT_EQ(durableCameraLabel(QStringLiteral("   ")), QStringLiteral("Authorized camera"));
  DurableViewerSessionState resolved;
  resolved.authorizationResolved = true;
  resolved.mayTalk = true;
  EXPECT_EQ(durableEffectivePermissions(resolved, {}, LivePeerViewerFeaturePolicy::allOn()),
            (QStringList{QStringLiteral("live_view"), QStringLiteral("talk")}));
  EXPECT_EQ(
      durableEffectivePermissions(DurableViewerSessionState{}, {QStringLiteral("live_view"), QStringLiteral("talk")},
                                  LivePeerViewerFeaturePolicy{false, true, true}),
      (QStringList{QStringLiteral("live_view")}));
}

}  // namespace
}  // namespace qf
