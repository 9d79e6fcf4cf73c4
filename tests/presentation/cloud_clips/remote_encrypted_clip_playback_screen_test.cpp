// The Events page's encrypted Space clips on screen over the production port and the local
// service: the section lists a shared clip, its playback screen plays it to the end, follows the
// application's lifecycle and releases every playback it leaves behind.
#include "media/cloud_playback/remote_media_rig.h"

#include "media/playback/saved_clip_player.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/cloud_clips/remote_encrypted_clip_playback_screen.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_section.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"
#include "support/text_fit.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <functional>
#include <vector>

namespace qf::testing {
namespace {

using namespace std::chrono_literals;

const SavedClipPlayerOptions kSilentOutputs{QStringLiteral("null"), QStringLiteral("null")};

class RemoteEncryptedClipScreensTest : public RemoteEncryptedMediaRig {
 protected:
  static void SetUpTestSuite() { recordClip(1500); }
  static void TearDownTestSuite() { forgetClip(); }
};

TEST_F(RemoteEncryptedClipScreensTest, TheEventsSectionListsTheSharedClipAndItsScreenPlaysItToTheEnd) {
  viewAsMember();
  EXPECT_TRUE(waitForTask(port_->listAuthorizedClips(spaceId_)).empty());
  const UploadedClip shared = shareClip(*recordedClip_);
  RemoteEncryptedEventMediaController controller(std::move(port_));
  // The section in a navigator, as the Events page holds it; the clip's screen is pushed over it.
  RemoteEncryptedEventMediaSection *shown = nullptr;
  ProtectedNavigator navigator(QStringLiteral("events"), [&](ProtectedNavigator &) {
    shown = new RemoteEncryptedEventMediaSection(&controller, {{cameraId_, QStringLiteral("Porch")}}, nullptr,
                                                 kSilentOutputs);
    return shown;
  });
  navigator.resize(900, 700);
  RemoteEncryptedEventMediaSection &section = *shown;
  controller.startForeground();
  waitForTask(controller.configure(spaceId_));
  QPushButton *open = nullptr;
  ASSERT_TRUE(processUntil(
      [&] { return (open = section.findChild<QPushButton *>(QStringLiteral("open-remote-encrypted-clip-0"))); }, 10s));
  ASSERT_EQ(controller.state().clips.size(), 1u);
  EXPECT_EQ(controller.state().phase, RemoteEncryptedEventMediaPhase::ready);
  QWidget *card = section.findChild<QWidget *>(QStringLiteral("remote-encrypted-clip-0"));
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->accessibleName().contains(QStringLiteral("Camera Porch")));
  EXPECT_FALSE(card->accessibleName().contains(shared.assetId));
  QAccessibleInterface *press = nullptr;
  {
    // Assistive technology reads the card as its label; its own texts are not read again, and its
    // button is a button that a screen reader finds inside the card and can press.
    QAccessibleInterface *read = QAccessible::queryAccessibleInterface(card);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->text(QAccessible::Name), card->accessibleName());
    QWidget *texts = card->findChild<QWidget *>(QStringLiteral("remote-encrypted-clip-texts"));
    ASSERT_NE(texts, nullptr);
    QList<QWidget *> hidden = texts->findChildren<QWidget *>();
    hidden.prepend(texts);
    for (QWidget *inside : hidden) {
      QAccessibleInterface *text = QAccessible::queryAccessibleInterface(inside);
      ASSERT_NE(text, nullptr);
      EXPECT_TRUE(text->state().invisible) << inside->metaObject()->className();
      EXPECT_TRUE(text->text(QAccessible::Name).isEmpty()) << inside->metaObject()->className();
    }
    // Found by walking the card's accessible children, as a screen reader does.
    std::function<QAccessibleInterface *(QAccessibleInterface *)> findButton =
        [&](QAccessibleInterface *node) -> QAccessibleInterface * {
      for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface *child = node->child(i);
        if (!child) continue;
        if (child->role() == QAccessible::Button) return child;
        if (QAccessibleInterface *deeper = findButton(child)) return deeper;
      }
      return nullptr;
    };
    press = findButton(read);
    ASSERT_NE(press, nullptr);
    EXPECT_EQ(press->object(), open);
    EXPECT_EQ(press->text(QAccessible::Name), QStringLiteral("Request secure playback"));
    ASSERT_NE(press->actionInterface(), nullptr);
    EXPECT_TRUE(press->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    QAccessibleInterface *refresh = QAccessible::queryAccessibleInterface(
        section.findChild<QWidget *>(QStringLiteral("refresh-remote-encrypted-event-media")));
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(refresh->text(QAccessible::Name), QStringLiteral("Refresh authorized encrypted clips"));
    EXPECT_EQ(refresh->role(), QAccessible::Button);
  }
  // Two columns from 760 wide, each card one column wide; one column below that.
  {
    // Laid out and resized as shown, without a window on the platform.
    RemoteEncryptedEventMediaSection sized(&controller, {{cameraId_, QStringLiteral("Porch")}});
    sized.setAttribute(Qt::WA_DontShowOnScreen);
    for (const auto &[width, columns] : {std::pair{760, 2}, std::pair{759, 1}, std::pair{1200, 2}}) {
      sized.resize(width, 600);
      sized.show();
      QCoreApplication::processEvents();
      EXPECT_NE(sized.findChild<QWidget *>(QStringLiteral("remote-encrypted-media-%1-columns").arg(columns)), nullptr)
          << width;
      QWidget *sizedCard = nullptr;
      for (QWidget *found : sized.findChildren<QWidget *>(QStringLiteral("remote-encrypted-clip-0"))) {
        if (!found->isHidden()) sizedCard = found;
      }
      ASSERT_NE(sizedCard, nullptr);
      EXPECT_EQ(sizedCard->width(), (width - 12 * (columns - 1)) / columns) << width;
    }
  }

  // Pressed the way a screen reader presses it.
  press->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  RemoteEncryptedClipPlaybackScreen *screen = nullptr;
  ASSERT_TRUE(processUntil(
      [&] {
        screen = navigator.findChild<RemoteEncryptedClipPlaybackScreen *>();
        return screen && !screen->isOpening() && screen->player() && screen->player()->isInitialized();
      },
      30s))
      << "screen " << (screen != nullptr) << " opening " << (screen && screen->isOpening()) << " player "
      << (screen && screen->player()) << " message "
      << (screen && screen->message() ? screen->message()->toStdString() : std::string("none")) << " phase "
      << static_cast<int>(controller.state().phase);
  EXPECT_EQ(screen->message(), std::nullopt);
  EXPECT_EQ(controller.state().phase, RemoteEncryptedEventMediaPhase::playing);
  ASSERT_NE(controller.state().playback, nullptr);
  EXPECT_EQ(controller.state().playback->clip().assetId(), shared.assetId);
  auto *toggle = screen->findChild<QPushButton *>(QStringLiteral("toggle-remote-encrypted-playback"));
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->text(), "Play");
  // The video keeps the clip's 4:3 on black; from 800 wide the notice stands beside it (7 to 3, 16
  // apart), below that under it (14 apart).
  auto *video = screen->findChild<AspectVideoFrame *>(QStringLiteral("remote-encrypted-playback-video"));
  auto *notice = screen->findChild<QWidget *>(QStringLiteral("remote-encrypted-playback-notice"));
  ASSERT_NE(video, nullptr);
  ASSERT_NE(notice, nullptr);
  EXPECT_DOUBLE_EQ(video->aspectRatio(), 320.0 / 240.0);
  navigator.setAttribute(Qt::WA_DontShowOnScreen);
  for (const int width : {1100, 832, 831, 600}) {
    navigator.resize(width, 900);
    navigator.show();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const bool wide = screen->width() - 32 >= 800;
    EXPECT_EQ(screen->isSideBySide(), wide) << width;
    EXPECT_NEAR(video->height(), video->width() * 240.0 / 320.0, 1.5) << width;
    if (wide) {
      EXPECT_EQ(notice->x(), video->x() + video->width() + 16) << width;
      EXPECT_NEAR(static_cast<double>(video->width()) / notice->width(), 7.0 / 3.0, 0.1) << width;
    } else {
      EXPECT_EQ(notice->y(), video->y() + video->height() + 14) << width;
      EXPECT_EQ(notice->width(), video->width()) << width;
    }
  }
  // The page reads whole and shows every control with its content at the three window sizes and both
  // text scales.
  for (const double scale : {1.0, 1.25}) {
    ScaledText text(scale);
    const QSize sizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};
    const QStringList cut = cutTextsAtSizes(&navigator, sizes, QStringLiteral("Encrypted Space clip"), 100ms);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
    const QStringList blank = blankControls(&navigator);
    EXPECT_TRUE(blank.isEmpty()) << blank.join(QLatin1Char('\n')).toStdString();
  }
  navigator.resize(1100, 760);
  QCoreApplication::processEvents();
  // What the screen shows is what plays: "Pause" while it plays, the position moving against the
  // duration, and at the end that the clip ended; Play then starts it again from the beginning.
  auto *position = screen->findChild<QLabel *>(QStringLiteral("remote-encrypted-playback-position"));
  auto *ended = screen->findChild<QLabel *>(QStringLiteral("remote-encrypted-playback-ended"));
  ASSERT_NE(position, nullptr);
  ASSERT_NE(ended, nullptr);
  SavedClipPlayer *player = screen->player();
  EXPECT_TRUE(position->isVisible());
  EXPECT_EQ(position->text(), QStringLiteral("00:00 / 00:01"));
  EXPECT_EQ(position->accessibleName(), QStringLiteral("Clip position 00:00 of 00:01"));
  EXPECT_FALSE(ended->isVisible());
  // The one-second clip plays through within a few turns of a busy machine, so every change the screen
  // shows is recorded as it happens rather than looked for afterwards.
  struct Shown {
    bool playing;
    QString toggle;
    QString position;
    bool ended;
    std::chrono::microseconds at;
  };
  std::vector<Shown> changes;
  QObject recorder;
  QObject::connect(player, &SavedClipPlayer::changed, &recorder, [&] {
    changes.push_back({player->isPlaying(), toggle->text(), position->text(), ended->isVisible(), player->position()});
  });
  const auto whilePlaying = [&](const std::function<bool(const Shown &)> &match) {
    return std::any_of(changes.begin(), changes.end(), [&](const Shown &s) { return s.playing && match(s); });
  };
  toggle->click();
  ASSERT_TRUE(processUntil([&] { return ended->isVisible(); }, 30s));
  EXPECT_TRUE(whilePlaying([](const Shown &s) { return s.toggle == QStringLiteral("Pause") && !s.ended; }));
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const Shown &s) {
    return s.position == QStringLiteral("00:01 / 00:01");
  })) << position->text().toStdString();
  EXPECT_FALSE(player->isPlaying());
  EXPECT_GE(player->position(), player->duration() - 250ms);
  EXPECT_EQ(ended->text(), QStringLiteral("Clip ended"));
  EXPECT_EQ(toggle->text(), QStringLiteral("Play"));
  changes.clear();
  toggle->click();
  ASSERT_TRUE(processUntil(
      [&] {
        return std::any_of(changes.begin(), changes.end(), [](const Shown &s) { return !s.ended; }) &&
               ended->isVisible();
      },
      30s))
      << "the clip played again to its end";
  EXPECT_TRUE(whilePlaying([](const Shown &s) { return !s.ended && s.at < 1s; }))
      << "it started again from the beginning";
  EXPECT_FALSE(player->hasError());

  // Inactive pauses on the paused card and resuming leaves a paused player paused; the background
  // closes the playback (the controller's capability goes) and the next resume opens a fresh one.
  screen->handleLifecycle(Qt::ApplicationInactive);
  ASSERT_TRUE(processUntil([&] {
    auto *paused = screen->findChild<QWidget *>(QStringLiteral("remote-encrypted-playback-lifecycle-paused"));
    return paused && paused->isVisible();
  }));
  screen->handleLifecycle(Qt::ApplicationActive);
  ASSERT_TRUE(processUntil([&] { return toggle->isVisible(); }));
  EXPECT_FALSE(screen->player()->isPlaying());
  const RemoteEncryptedEventPlaybackViewPtr first = controller.state().playback;
  screen->handleLifecycle(Qt::ApplicationHidden);
  screen->handleLifecycle(Qt::ApplicationActive);
  ASSERT_TRUE(processUntil(
      [&] {
        return !screen->isOpening() && screen->player() && screen->player()->isInitialized() &&
               controller.state().playback && controller.state().playback != first;
      },
      30s))
      << (screen->message() ? screen->message()->toStdString() : std::string("no message"));
  EXPECT_EQ(screen->message(), std::nullopt);
  screen->handleLifecycle(Qt::ApplicationHidden);
  ASSERT_TRUE(processUntil([&] { return screen->message().has_value() && !controller.state().playback; }));
  EXPECT_EQ(*screen->message(), "Playback closed while Quillfence was in the background.");
  EXPECT_FALSE(toggle->isVisible());

  // Leaving the page through its own close control releases the playback: the capability closes and
  // the cache empties.
  EXPECT_EQ(navigator.pushedCount(), 1);
  auto *closeButton = screen->findChild<QPushButton *>(QStringLiteral("close-remote-encrypted-playback"));
  ASSERT_NE(closeButton, nullptr);
  EXPECT_EQ(closeButton->accessibleName(), QStringLiteral("Close encrypted clip"));
  closeButton->click();
  EXPECT_EQ(navigator.pushedCount(), 0);
  EXPECT_TRUE(processUntil([&] { return controller.state().phase == RemoteEncryptedEventMediaPhase::ready; }, 30s))
      << static_cast<int>(controller.state().phase) << " pushed " << navigator.pushedCount() << " screen "
      << (navigator.findChild<RemoteEncryptedClipPlaybackScreen *>() != nullptr);
  EXPECT_EQ(controller.state().playback, nullptr);
  EXPECT_TRUE(processUntil([&] { return cachedFiles().isEmpty(); }, 10s));
  waitForTask(controller.close());
}

// The playback page and what it holds: a page left while its playback is still being opened releases
// the playback once it arrives (the decrypted loopback capability closes and the cache empties); a
// player that fails to start leaves the grant message, not the progress, and releases it too.
TEST_F(RemoteEncryptedClipScreensTest, APlaybackThatArrivesAfterItsPageOrWithoutAPlayerIsReleased) {
  viewAsMember();
  // Listing registers this device's media key, so that the clip is sealed for it too.
  EXPECT_TRUE(waitForTask(port_->listAuthorizedClips(spaceId_)).empty());
  const UploadedClip shared = shareClip(*recordedClip_);
  RemoteEncryptedEventMediaController controller(std::move(port_));
  controller.startForeground();
  waitForTask(controller.configure(spaceId_));
  ASSERT_TRUE(processUntil([&] { return controller.state().clips.size() == 1; }, 10s));
  const RemoteEncryptedEventMediaPort::Clip clip = controller.state().clips.front();
  const auto released = [&] {
    return controller.state().phase == RemoteEncryptedEventMediaPhase::ready && !controller.state().playback &&
           cachedFiles().isEmpty();
  };

  // Left while the download is still on its way.
  {
    server_.injectFault(downloadPath(shared.assetId), ControlPlaneFault::of(ControlPlaneFault::Kind::holdAnswer));
    auto screen = std::make_unique<RemoteEncryptedClipPlaybackScreen>(&controller, clip, 8s, kSilentOutputs);
    ASSERT_TRUE(processUntil([&] { return server_.heldAnswerCount() == 1; }, 10s));
    EXPECT_EQ(controller.state().phase, RemoteEncryptedEventMediaPhase::openingPlayback);
    EXPECT_TRUE(screen->isOpening());
    screen.reset();
    server_.releaseHeldAnswers();
    ASSERT_TRUE(processUntil([&] { return controller.state().playback != nullptr || released(); }, 30s));
    EXPECT_TRUE(processUntil(released, 30s)) << static_cast<int>(controller.state().phase);
  }

  // A player whose native core refuses to start: the grant message, and the capability goes.
  {
    RemoteEncryptedClipPlaybackScreen screen(&controller, clip, 8s, {QStringLiteral("@@@"), QStringLiteral("null")});
    ASSERT_TRUE(processUntil([&] { return screen.message().has_value(); }, 30s));
    EXPECT_FALSE(screen.isOpening());
    EXPECT_EQ(*screen.message(), QString::fromLatin1(kRemotePlaybackInvalid));
    EXPECT_EQ(screen.player(), nullptr);
    // The message is read whole on the laptop-sized page.
    screen.setAttribute(Qt::WA_DontShowOnScreen);
    screen.resize(1100, 760);
    screen.show();
    QCoreApplication::processEvents();
    const QStringList cut = cutTexts(&screen);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(processUntil(released, 30s));
  }
  waitForTask(controller.close());
}

}  // namespace
}  // namespace qf::testing
