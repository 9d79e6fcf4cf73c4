// The Events page as a person meets it with every section filled: alert cards from a scripted feed,
// cloud clip cards from a scripted listing and the saved media of a real encrypted library with three
// filters on. Every text whole and every control drawn with something in it at the three window sizes
// and both text scales; the three refresh controls alike; and the clip under the pointer staying where
// it is while new alerts arrive above it.
#include "presentation/alerts/foreground_motion_alert_section.h"
#include "presentation/alerts/scripted_alert_port.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_section.h"
#include "presentation/common/scroll_wheel_guard.h"
#include "presentation/events/events_screen.h"
#include "presentation/events/saved_media_library_section.h"
#include "presentation/events/saved_media_rig.h"
#include "presentation/parts/screen_parts.h"
#include "scripted_clip_port.h"
#include "security/store/platform_secret_store.h"
#include "support/file_backed_keychain.h"
#include "support/scaled_text.h"
#include "support/text_fit.h"
#include "support/wheel_turns.h"

#include <QCursor>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf::testing {
namespace {

using namespace std::chrono_literals;

const QSize kWindowSizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};

class EventsPageTest : public ::testing::Test {
 protected:
  EventsPageTest()
      : store_(std::make_unique<FileBackedKeychain>(dir_.filePath("k.json"))), seen_(store_), alertPort_(seen_) {}

  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // One snapshot of a minute ago, and one of the day whose heading is the widest a day has
    // ("Wednesday, September 24, 2025"), so the page fits whatever day the suite runs on.
    for (const QDateTime &capturedAt :
         {QDateTime::currentDateTimeUtc().addSecs(-60), QDateTime(QDate(2025, 9, 24), QTime(12, 0), Qt::UTC)}) {
      SavedMediaCapture capture;
      capture.bytes = encodedPicture("PNG");
      capture.capturedAtUtc = capturedAt;
      captureInto(media_, capture);
    }
    auto port = std::make_unique<ScriptedPort>();
    port->clips = {clipOf('a', 1'780'000'000'000), clipOf('b', 1'780'000'100'000)};
    clips_ = std::make_unique<RemoteEncryptedEventMediaController>(std::move(port));

    const QMap<QString, QString> names{{sectionId(7), QStringLiteral("Porch")},
                                       {QStringLiteral("camera-1"), QStringLiteral("Garden")}};
    EventsScreenInputs inputs;
    inputs.foregroundAlerts = new ForegroundMotionAlertSection(&alerts_, names);
    inputs.remoteEventMedia = new RemoteEncryptedEventMediaSection(clips_.get(), names);
    inputs.mediaLibrary = new SavedMediaLibrarySection(&library_, names, [](const QString &) {});
    page_ = std::make_unique<EventsScreen>(inputs);
    page_->resize(1100, 760);
    page_->show();

    alertPort_.pending = 3;
    waitForTask(alerts_.configure(sectionId(1), sectionId(2)));
    alerts_.startForeground();
    waitForTask(alerts_.pollNow());
    clips_->startForeground();
    waitForTask(clips_->configure(kSpace));
    ASSERT_TRUE(processUntil([&] {
      return clips_->state().clips.size() == 2 && library_.state().status == LocalMediaLibraryStatus::ready;
    }));
    // Three filters on, all of them matching both items.
    library_.setFilter(library_.state().filter.copyWith({.kind = MediaLibraryKind::snapshot,
                                                         .trigger = MediaLibraryTrigger::manual,
                                                         .cameraId = QStringLiteral("camera-1")}));
    ASSERT_TRUE(processUntil([&] { return page_->findChild<QLabel *>(QStringLiteral("active-media-filter-count")); }));
  }

  void TearDown() override {
    page_.reset();
    alerts_.stopForeground();
    waitForTask(alerts_.close());
    waitForTask(clips_->close());
  }

  template <typename T = QWidget>
  T *find(const QString &name) const {
    return page_->findChild<T *>(name);
  }

  // Drawn as the application draws it.
  AppliedTheme theme_;
  QTemporaryDir dir_;
  PlatformSecretStore store_;
  SecureMotionAlertSeenCursorStore seen_;
  ScriptedAlertPort alertPort_;
  ForegroundMotionAlertController alerts_{alertPort_};
  std::unique_ptr<RemoteEncryptedEventMediaController> clips_;
  MediaLibraryFixture media_{dir_.filePath("media")};
  LocalMediaLibraryController library_{media_.library()};
  std::unique_ptr<EventsScreen> page_;
};

TEST_F(EventsPageTest, EveryTextIsWholeAndEveryControlShowsItsContentAtEverySize) {
  for (const double scale : {1.0, 1.25}) {
    SCOPED_TRACE(scale);
    ScaledText text(scale);
    const QStringList cut =
        cutTextsAtSizes(page_.get(), kWindowSizes, QStringLiteral("Events at %1").arg(scale), 100ms);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
    for (const QSize size : kWindowSizes) {
      page_->resize(size);
      processUntil([] { return false; }, 100ms);
      // Nothing lies beyond the window's right edge, where only a sideways scroll would show it.
      auto *scroll = page_->findChild<QScrollArea *>();
      EXPECT_TRUE(processUntil([&] { return scroll->horizontalScrollBar()->maximum() == 0; }, 2s))
          << size.width() << "x" << size.height() << " content " << scroll->widget()->width() << " wide";
      const QStringList blank = blankControls(page_.get());
      EXPECT_TRUE(blank.isEmpty()) << size.width() << "x" << size.height() << "\n"
                                   << blank.join(QLatin1Char('\n')).toStdString();
    }
  }
  // The filter pill reads its count whole and names it in full.
  auto *pill = find<QLabel>(QStringLiteral("active-media-filter-count"));
  EXPECT_EQ(pill->text(), QStringLiteral("3 active"));
  EXPECT_EQ(pill->accessibleName(), QStringLiteral("3 active filters"));
}

TEST_F(EventsPageTest, TheThreeRefreshControlsLookAlikeWithTheirIcon) {
  processUntil([] { return false; }, 100ms);
  const QString keys[] = {QStringLiteral("refresh-foreground-space-alerts"),
                          QStringLiteral("refresh-remote-encrypted-event-media"),
                          QStringLiteral("refresh-saved-media")};
  QImage first;
  for (const QString &key : keys) {
    auto *refresh = find<QPushButton>(key);
    ASSERT_NE(refresh, nullptr) << key.toStdString();
    EXPECT_TRUE(refresh->isEnabled()) << key.toStdString();
    EXPECT_EQ(refresh->property("iconName").toString(), QStringLiteral("refresh")) << key.toStdString();
    EXPECT_EQ(refresh->size(), QSize(48, 48)) << key.toStdString();
    const QImage drawn = refresh->grab().toImage();
    if (first.isNull()) {
      first = drawn;
    } else {
      EXPECT_EQ(drawn, first) << key.toStdString() << " is drawn unlike the others";
    }
  }
}

// "Request secure playback" stands on one line in every clip card where the card has room for it, at a
// laptop's width and at full HD: each button as tall as a one-line filled button with that text.
TEST_F(EventsPageTest, EveryClipCardsPlaybackButtonReadsOnOneLine) {
  QPushButton *oneLine =
      themedButton(QStringLiteral("Request secure playback"), ButtonKind::filled, "play_arrow"_icon, page_.get());
  oneLine->hide();
  for (const QSize size : {QSize(1100, 760), QSize(1920, 1080)}) {
    SCOPED_TRACE(size.width());
    page_->resize(size);
    processUntil([] { return false; }, 200ms);
    for (int index = 0; index < 2; ++index) {
      auto *button = find<QPushButton>(QStringLiteral("open-remote-encrypted-clip-%1").arg(index));
      ASSERT_NE(button, nullptr) << index;
      EXPECT_LE(button->height(), oneLine->sizeHint().height()) << index << " is " << button->height() << " tall";
      EXPECT_GE(button->width(), oneLine->sizeHint().width()) << index << " is " << button->width() << " wide";
    }
  }
}

// Where `widget` stands in `page` once the page's layout has come to rest: wrapped texts settle their
// heights over a few turns of the event loop, later on a loaded machine.
QPoint restingPlace(const QWidget *widget, const QWidget *page) {
  QPoint last = widget->mapTo(page, QPoint(0, 0));
  for (int quietTurns = 0, tries = 0; quietTurns < 3 && tries < 100; ++tries) {
    processUntil([] { return false; }, 30ms);
    const QPoint now = widget->mapTo(page, QPoint(0, 0));
    quietTurns = now == last ? quietTurns + 1 : 0;
    last = now;
  }
  return last;
}

// New alert cards arrive above the clips while the person points at a clip: the clip stays under the
// pointer, the page scrolling by what was added above it; every alert is still listed.
TEST_F(EventsPageTest, NewAlertsAboveDoNotMoveTheClipUnderThePointer) {
  page_->resize(1100, 760);
  auto *card = find(QStringLiteral("remote-encrypted-clip-1"));
  ASSERT_NE(card, nullptr);
  restingPlace(card, page_.get());
  auto *scroll = page_->findChild<QScrollArea *>();
  ASSERT_NE(scroll, nullptr);
  scroll->verticalScrollBar()->setValue(card->mapTo(scroll->widget(), QPoint(0, 0)).y() - 200);
  const QPoint before = restingPlace(card, page_.get());
  QCursor::setPos(card->mapToGlobal(card->rect().center()));
  ASSERT_TRUE(scroll->viewport()->rect().contains(scroll->viewport()->mapFromGlobal(QCursor::pos())))
      << QCursor::pos().x() << "," << QCursor::pos().y() << " card " << before.x() << "," << before.y() << " "
      << card->width() << "x" << card->height() << " viewport " << scroll->viewport()->height();

  for (int arrival = 0; arrival < 3; ++arrival) {
    alertPort_.pending = 2;
    waitForTask(alerts_.pollNow());
    EXPECT_EQ(restingPlace(card, page_.get()), before) << "arrival " << arrival;
  }
  EXPECT_EQ(alerts_.state().alerts.size(), 9u);
  EXPECT_NE(find(QStringLiteral("foreground-space-alert-8")), nullptr);
  QCursor::setPos(QPoint(-100, -100));
}

// A person scrolling Events with the wheel, the pointer passing over the four filter boxes on the way:
// with the wheel guard the application installs, the page moves at each box and no filter changes,
// so no saved item is hidden by a turn of the wheel.
TEST_F(EventsPageTest, AWheelPassingOverTheFilterBoxesScrollsThePageAndChangesNoFilter) {
  ScrollWheelGuard guard;
  qApp->installEventFilter(&guard);
  const MediaLibraryFilter filter = library_.state().filter;
  for (const QSize size : {QSize(1100, 760), QSize(360, 720)}) {
    SCOPED_TRACE(size.width());
    page_->resize(size);
    processUntil([] { return false; }, 100ms);
    WheelTurns turns = turnWheelOverEveryControl(page_.get());
    turns.turnedOver.sort();
    EXPECT_EQ(turns.turnedOver,
              QStringList({"media-camera-filter", "media-kind-filter", "media-time-filter", "media-trigger-filter"}));
    EXPECT_TRUE(turns.changed.isEmpty()) << turns.changed.join(QLatin1Char('\n')).toStdString();
  }
  qApp->removeEventFilter(&guard);
  EXPECT_EQ(library_.state().filter, filter);
}

}  // namespace
}  // namespace qf::testing
