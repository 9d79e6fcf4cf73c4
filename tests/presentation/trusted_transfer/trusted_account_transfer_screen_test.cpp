// The trusted device transfer through both screens on the offscreen platform: the signed-in source
// and the fresh destination, each over its own installation, paired through the real pairing service
// and talking over the real relay of the local service. The source's user approves on its screen,
// the destination's user accepts on its own, and both finish with "Done". Also the screen's stop
// request: one confirmation for a double press, a confirmed stop that closes the screen, a stop that
// became impossible while its question was open, and the ways out of a stopped or failed transfer.
#include "presentation/trusted_transfer/trusted_account_transfer_screen.h"

#include "network/transfer/account_device_transfer_endpoints.h"
#include "pairing/transfer/transfer_controller_test_fixture.h"
#include "presentation/common/status_pill.h"
#include "support/screen_buttons.h"
#include "support/screen_text.h"
#include "support/text_fit.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::TrustedTransferControllerTest;
using TransferPhase = TrustedAccountDeviceTransferPhase;

// One side's screen with counted endings.
struct TransferScreenRig {
  explicit TransferScreenRig(TrustedAccountDeviceTransferController &controller)
      : screen(std::make_unique<TrustedAccountDeviceTransferScreen>(
            controller, [this] { ++completed; }, [this] { ++cancelled; })) {
    screen->resize(720, 1000);
    screen->show();
  }

  QAbstractButton *button(const char *key) const { return testing::namedButton(screen.get(), key); }
  bool click(const char *key) const { return testing::clickEnabledButton(screen.get(), key); }
  QString title() const {
    auto *label = screen->findChild<QLabel *>(QStringLiteral("trusted-transfer-title"));
    return label ? label->text() : QString();
  }
  QString pill() const {
    auto *status = screen->findChild<StatusPill *>(QStringLiteral("trusted-transfer-status"));
    return status ? status->label() : QString();
  }
  QString iconOf(const char *key) const {
    auto *widget = screen->findChild<QWidget *>(QString::fromLatin1(key));
    return widget ? widget->property("iconName").toString() : QString();
  }
  // Every text of the screen as it stands, whole at the main window's size and at the narrowest.
  QStringList cutTexts(const QString &where) const {
    static const QSize kSizes[] = {QSize(1100, 760), QSize(360, 720)};
    QStringList cut = testing::cutTextsAtSizes(screen.get(), kSizes, where, std::chrono::milliseconds(50));
    screen->resize(720, 1000);
    return cut;
  }
  // The phase artwork turns a circular spinner while the transfer works.
  bool artworkSpins() const {
    return screen->findChild<QProgressBar *>(QStringLiteral("trusted-transfer-artwork-spinner")) != nullptr &&
           screen->findChild<QProgressBar *>(QStringLiteral("trusted-transfer-artwork-spinner"))->maximum() == 0;
  }

  std::unique_ptr<TrustedAccountDeviceTransferScreen> screen;
  int completed = 0;
  int cancelled = 0;
};

class TrustedAccountTransferScreenTest : public TrustedTransferControllerTest {
 protected:
  void pairOverTheRelay() {
    pairing_ = testing::pairForTransfer(*destination_, *source_, server_);
    ASSERT_TRUE(pairing_);
    pairingService_ = std::make_unique<PairingApiClient>(false, server_.baseUri(),
                                                         testing::transferPairingOptions(server_.trustedAuthorities()));
    const auto relay = [this](const PairCredential &credential) {
      return testing::relayClient(credential, server_.baseUri(), server_.trustedAuthorities());
    };
    const TrustedAccountDeviceTransferWiring destinationWiring{
        relay, [this]() -> QCoro::Task<> { co_await pairingService_->revokePair(pairing_->destination); },
        destination_->sourcePort, destination_->destinationPort};
    const TrustedAccountDeviceTransferWiring sourceWiring{
        relay, [this]() -> QCoro::Task<> { co_await pairingService_->revokePair(pairing_->source); },
        source_->sourcePort, source_->destinationPort};
    destinationController_ = buildTrustedAccountDeviceTransferController(pairing_->destination, destinationWiring);
    sourceController_ = buildTrustedAccountDeviceTransferController(pairing_->source, sourceWiring);
  }

  std::optional<testing::TransferPairing> pairing_;
  std::unique_ptr<PairingApiClient> pairingService_;
};

TEST_F(TrustedAccountTransferScreenTest, TheSourceApprovesAndTheDestinationAcceptsThroughTheirScreens) {
  pairOverTheRelay();
  ASSERT_TRUE(sourceController_ && destinationController_);
  TransferScreenRig destination(*destinationController_);
  TransferScreenRig source(*sourceController_);
  EXPECT_TRUE(testing::visibleTexts(source.screen.get()).contains(QStringLiteral("Signed-in trusted source device")));
  EXPECT_TRUE(testing::visibleTexts(destination.screen.get()).contains(QStringLiteral("New destination device")));
  EXPECT_TRUE(destination.artworkSpins());
  EXPECT_EQ(destination.iconOf("trusted-transfer-status"), "lock");
  EXPECT_EQ(destination.iconOf("trusted-transfer-close"), "close");

  ASSERT_TRUE(reaches(*sourceController_, TransferPhase::awaitingSourceApproval));
  EXPECT_EQ(source.title(), QStringLiteral("Approve this new trusted device?"));
  EXPECT_EQ(source.pill(), QStringLiteral("Action required"));
  EXPECT_EQ(source.iconOf("trusted-transfer-status"), "touch_app");
  EXPECT_EQ(source.iconOf("trusted-transfer-artwork-icon"), "touch_app");
  EXPECT_FALSE(source.artworkSpins());
  EXPECT_TRUE(testing::visibleTexts(source.screen.get()).contains(QStringLiteral("Quillfence viewer")))
      << "the name the destination reported";
  EXPECT_EQ(destination.button("trusted-transfer-source-approve"), nullptr);
  QStringList cut = source.cutTexts(QStringLiteral("source approval"));
  ASSERT_TRUE(source.click("trusted-transfer-source-approve"));

  ASSERT_TRUE(reaches(*destinationController_, TransferPhase::awaitingDestinationAcceptance));
  EXPECT_EQ(destination.title(), QStringLiteral("Accept trusted account access?"));
  cut << destination.cutTexts(QStringLiteral("destination acceptance"));
  ASSERT_TRUE(destination.click("trusted-transfer-destination-accept"));
  ASSERT_TRUE(reaches(*destinationController_, TransferPhase::complete));
  ASSERT_TRUE(reaches(*sourceController_, TransferPhase::complete));
  cut << destination.cutTexts(QStringLiteral("destination complete"))
      << source.cutTexts(QStringLiteral("source complete"));
  EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(destination.title(), QStringLiteral("Trusted device added"));
  EXPECT_EQ(destination.pill(), QStringLiteral("Complete"));
  EXPECT_EQ(destination.iconOf("trusted-transfer-status"), "verified");
  EXPECT_EQ(destination.iconOf("trusted-transfer-artwork-icon"), "verified_user");
  EXPECT_EQ(destination.button("trusted-transfer-cancel"), nullptr);
  ASSERT_TRUE(destination.click("trusted-transfer-done"));
  ASSERT_TRUE(destination.click("trusted-transfer-done"));
  EXPECT_EQ(destination.completed, 1) << "Done twice ends once";
  ASSERT_TRUE(source.click("trusted-transfer-done"));
  EXPECT_EQ(source.completed, 1);
  EXPECT_EQ(source.cancelled + destination.cancelled, 0);
  EXPECT_TRUE(source.screen->requestBack()) << "a finished transfer may be left";

  const auto enrollment = waitForTask(destination_->stack.enrollments.load());
  ASSERT_TRUE(enrollment);
  EXPECT_EQ(enrollment->accountId(), accountId_);
}

TEST_F(TrustedAccountTransferScreenTest, ADoublePressOpensOneStopQuestionAndAConfirmedStopClosesTheScreen) {
  pairOverTheRelay();
  ASSERT_TRUE(sourceController_ && destinationController_);
  TransferScreenRig destination(*destinationController_);
  TransferScreenRig source(*sourceController_);
  ASSERT_TRUE(reaches(*sourceController_, TransferPhase::awaitingSourceApproval));
  ASSERT_TRUE(source.click("trusted-transfer-close"));
  EXPECT_FALSE(source.screen->requestBack()) << "back asks instead of leaving";
  QList<QDialog *> dialogs;
  ASSERT_TRUE(testing::processUntil([&] {
    dialogs = source.screen->findChildren<QDialog *>(QStringLiteral("stop-trusted-transfer-dialog"));
    return !dialogs.isEmpty() && dialogs.front()->isVisible();
  }));
  testing::processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(source.screen->findChildren<QDialog *>(QStringLiteral("stop-trusted-transfer-dialog")).size(), 1);
  dialogs.front()->findChild<QPushButton *>(QStringLiteral("confirm-cancel-trusted-transfer"))->click();
  ASSERT_TRUE(testing::processUntil([&] { return source.cancelled == 1; }));
  EXPECT_EQ(sourceController_->state().phase, TransferPhase::cancelled);
  EXPECT_FALSE(waitForTask(destination_->stack.enrollments.load()).has_value()) << "nothing was approved";
}

// The service no longer holds the transfer pending when the source approves: the old pair is finished,
// and the one way out offered is "Start a fresh secure pairing", which closes as a cancelled transfer.
TEST_F(TrustedAccountTransferScreenTest, AFinishedPairOffersOnlyAFreshPairing) {
  pairOverTheRelay();
  ASSERT_TRUE(sourceController_ && destinationController_);
  TransferScreenRig destination(*destinationController_);
  TransferScreenRig source(*sourceController_);
  ASSERT_TRUE(reaches(*sourceController_, TransferPhase::awaitingSourceApproval));
  server_.injectFault(QString::fromLatin1(kDeviceTransfersPath),
                      testing::ControlPlaneFault::replacing(
                          409, R"({"error":{"code":"device_transfer_not_pending","message":"Not pending."}})"));
  ASSERT_TRUE(source.click("trusted-transfer-source-approve"));
  ASSERT_TRUE(reaches(*sourceController_, TransferPhase::freshPairRequired));
  ASSERT_TRUE(testing::processUntil([&] { return source.button("trusted-transfer-start-fresh-pair") != nullptr; }));
  EXPECT_EQ(source.title(), QStringLiteral("Start a fresh secure pairing"));
  EXPECT_EQ(source.button("trusted-transfer-cancel"), nullptr);
  EXPECT_EQ(source.button("trusted-transfer-done"), nullptr);
  EXPECT_EQ(source.button("trusted-transfer-source-approve"), nullptr);
  ASSERT_TRUE(source.click("trusted-transfer-start-fresh-pair"));
  ASSERT_TRUE(testing::processUntil([&] { return source.cancelled == 1; }));
  EXPECT_EQ(source.completed, 0);
  EXPECT_TRUE(source.screen->findChildren<QDialog *>().isEmpty()) << "no question is asked";
}

// The question whether to stop, answered only once the transfer moved past the point where it can
// be stopped: nothing is cancelled, nothing closes, and while it commits neither the close button,
// "Stop for now" nor the back gesture does anything.
TEST_F(TrustedAccountTransferScreenTest, AStopThatBecameImpossibleWhileAskedIsIgnored) {
  startIntercepted();
  TransferScreenRig source(*sourceController_);
  ASSERT_TRUE(reaches(*sourceController_, TransferPhase::awaitingSourceApproval));
  ASSERT_TRUE(source.click("trusted-transfer-close"));
  QDialog *question = nullptr;
  ASSERT_TRUE(testing::processUntil([&] {
    question = source.screen->findChild<QDialog *>(QStringLiteral("stop-trusted-transfer-dialog"));
    return question && question->isVisible();
  }));
  // The other path approves meanwhile: the source now waits for the new device's acknowledgement.
  waitForTask(sourceController_->approve());
  ASSERT_TRUE(reaches(*sourceController_, TransferPhase::waitingForAcknowledgement));
  question->findChild<QPushButton *>(QStringLiteral("confirm-cancel-trusted-transfer"))->click();
  testing::processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(sourceController_->state().phase, TransferPhase::waitingForAcknowledgement);
  EXPECT_EQ(source.cancelled, 0);
  EXPECT_EQ(sourceRevocations_, 0);
  EXPECT_FALSE(source.button("trusted-transfer-close")->isEnabled());
  EXPECT_FALSE(source.button("trusted-transfer-cancel")->isEnabled());
  EXPECT_FALSE(source.screen->requestBack());
  testing::processUntil([] { return false; }, std::chrono::milliseconds(50));
  for (QDialog *dialog : source.screen->findChildren<QDialog *>()) EXPECT_FALSE(dialog->isVisible());
}

// A source whose saved retry is unreadable: the failed transfer offers to close at once and to remove
// only that retry (after a question a person may decline); once removed, the stopped transfer closes
// at once too.
TEST_F(TrustedAccountTransferScreenTest, AFailedOrStoppedTransferClosesAtOnceAndADamagedRetryIsRemovedOnRequest) {
  waitForTask(source_->stack.store.write(QStringLiteral("quillfence.account.device_transfer_source_attempt.v1"),
                                         SecretBytes{'{', '"'}));
  startIntercepted();
  TransferScreenRig source(*sourceController_);
  ASSERT_TRUE(reaches(*sourceController_, TransferPhase::awaitingSourceApproval));
  ASSERT_TRUE(source.click("trusted-transfer-source-approve"));
  ASSERT_TRUE(reaches(*sourceController_, TransferPhase::error));
  ASSERT_TRUE(testing::processUntil([&] { return source.button("trusted-transfer-discard-unreadable") != nullptr; }));
  EXPECT_EQ(source.button("trusted-transfer-cancel")->text(), QStringLiteral("Close transfer"));
  EXPECT_TRUE(source.button("trusted-transfer-close")->isEnabled());

  // "Close transfer" closes a failed transfer without asking.
  {
    TransferScreenRig failed(*sourceController_);
    ASSERT_TRUE(failed.click("trusted-transfer-cancel"));
    ASSERT_TRUE(testing::processUntil([&] { return failed.cancelled == 1; }));
    EXPECT_TRUE(failed.screen->findChildren<QDialog *>().isEmpty());
  }

  // Declining the question keeps the retry; confirming it removes only that and closes.
  const auto answer = [&](const char *key) {
    ASSERT_TRUE(source.click("trusted-transfer-discard-unreadable"));
    QDialog *question = nullptr;
    ASSERT_TRUE(testing::processUntil([&] {
      question = source.screen->findChild<QDialog *>(QStringLiteral("discard-unreadable-transfer-dialog"));
      return question && question->isVisible();
    }));
    question->findChild<QPushButton *>(QLatin1String(key))->click();
  };
  answer("keep-damaged-transfer-retry");
  testing::processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(sourceController_->state().phase, TransferPhase::error);
  EXPECT_EQ(source.cancelled, 0);
  answer("confirm-discard-unreadable-transfer");
  ASSERT_TRUE(testing::processUntil([&] { return source.cancelled == 1; }));
  EXPECT_EQ(sourceController_->state().phase, TransferPhase::cancelled);
  EXPECT_FALSE(waitForTask(source_->attempts.load()).has_value());

  // A stopped transfer's "Stop for now" closes without asking.
  TransferScreenRig stopped(*sourceController_);
  EXPECT_EQ(stopped.button("trusted-transfer-cancel")->text(), QStringLiteral("Stop for now"));
  ASSERT_TRUE(stopped.click("trusted-transfer-cancel"));
  ASSERT_TRUE(testing::processUntil([&] { return stopped.cancelled == 1; }));
  EXPECT_TRUE(stopped.screen->findChildren<QDialog *>().isEmpty());
  EXPECT_EQ(stopped.completed, 0);
}

}  // namespace
}  // namespace qf
