#include "presentation/watch/watch_screen.h"

#include "presentation/common/quillfence_theme.h"
#include "presentation/common/status_pill.h"
#include "support/held_press.h"
#include "support/manual_clock.h"
#include "support/screen_text.h"
#include "support/test_helpers.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace qf {
namespace {

using namespace std::chrono_literals;

PairCredential watchViewLink(const QString &pairId, std::chrono::microseconds lifetime) {
  return PairCredential(SecretBytes(32, 0x42), pairId, QStringLiteral("qf_device"), PairingRole::viewer,
                        PairingPurpose::legacyLive, systemUtcNow() + lifetime);
}

WatchSpaceCamera watchViewCamera(const QString &id, const QString &name, Micros observedAt, Micros lease,
                                 int freeSlots = 1) {
  WatchSpaceCamera camera;
  camera.view.id = id;
  camera.view.name = name;
  camera.view.readiness = AccountSpaceCameraReadiness::ready;
  camera.view.viewerCapacity = 2;
  camera.view.availableViewerSlots = freeSlots;
  camera.view.activeViewerCount = 2 - freeSlots;
  camera.view.readyLeaseDuration = lease;
  camera.view.readyLeaseObservedAt = observedAt;
  camera.permissions = {QStringLiteral("live_view")};
  camera.priorityCeiling = LiveViewerPriority::primary;
  return camera;
}

void settleWatch() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
}

void showWatchAt(QWidget &page, int width) {
  page.setPalette(QuillfenceTheme::dark().palette());
  page.setAutoFillBackground(true);
  page.resize(width, 3000);
  page.show();
  settleWatch();
}

QPoint centreOf(QWidget *widget) { return widget->rect().center(); }

// A pill with this label is visible and drawn: its part of the page's screenshot is not one flat colour.
bool pillShown(QWidget *page, const QString &text) {
  const QImage shot = page->grab().toImage();
  for (StatusPill *pill : page->findChildren<StatusPill *>()) {
    if (pill->label() != text || !pill->isVisibleTo(page)) continue;
    const QRect area = QRect(pill->mapTo(page, QPoint(0, 0)), pill->size()).intersected(shot.rect());
    QSet<QRgb> colours;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) colours.insert(shot.pixel(x, y));
    }
    if (colours.size() > 4) return true;
  }
  return false;
}

struct WatchRig {
  testing::ManualMonotonicClock clock{1000s};
  std::vector<QString> openedPairs;
  std::vector<QString> openedSpace;
  std::vector<QString> openedRecovery;
  int addCalls = 0;

  WatchScreenInputs inputs(std::vector<PairCredential> pairs, std::vector<WatchSpaceCamera> cameras,
                           QSet<QString> pending = {}) {
    WatchScreenInputs in;
    in.pairedCredentials = std::move(pairs);
    in.spaceCameras = std::move(cameras);
    in.pendingRecoveryCameraIds = std::move(pending);
    in.monotonicClock = &clock;
    in.onAddCamera = [this] { ++addCalls; };
    in.onOpenPairedCamera = [this](const PairCredential &c) { openedPairs.push_back(c.pairId()); };
    in.onOpenSpaceCamera = [this](const WatchSpaceCamera &c) { openedSpace.push_back(c.view.id); };
    in.onOpenViewerRecovery = [this](const WatchSpaceCamera &c) { openedRecovery.push_back(c.view.id); };
    return in;
  }
};

TEST(WatchScreenTest, EmptyPageShowsItsInvitationAtEveryWidth) {
  for (int width : {539, 700, 1200}) {
    WatchRig rig;
    WatchScreen page(rig.inputs({}, {}));
    showWatchAt(page, width);
    const QImage shot = page.grab().toImage();
    for (const char *text :
         {"Glimboard", "Connect your private Space or pair a nearby camera to begin.",
          "Your Glimboard is private and empty", "Pair first camera", "Space cameras", "Paired cameras"}) {
      EXPECT_TRUE(testing::screenshotShowsText(&page, QString::fromUtf8(text), shot)) << width << " " << text;
    }
    EXPECT_FALSE(page.findChild<QWidget *>("watch-space-heading"));
    EXPECT_FALSE(page.findChild<QWidget *>("watch-paired-heading"));
    EXPECT_EQ(page.findChild<QWidget *>("add-camera-button") != nullptr, width >= 540) << width;
    QTest::mouseClick(page.findChild<QPushButton *>("empty-add-camera"), Qt::LeftButton);
    EXPECT_EQ(rig.addCalls, 1);
  }
}

// A refresh of the page while its Add camera is held down (a mouse's press waits for its release, an
// assistive tool's press holds the button for a moment) does not take the press with it.
TEST(WatchScreenTest, APressUnderWayWhileThePageRefreshesStillTakes) {
  for (const testing::HeldPress &press : testing::heldPresses()) {
    SCOPED_TRACE(press.name);
    WatchRig rig;
    std::vector<PairCredential> pairs{watchViewLink("pairaaaaaaaaaaaaaaaaaaaa", 20h)};
    WatchScreen page(rig.inputs(pairs, {}));
    showWatchAt(page, 1200);
    auto *add = page.findChild<QAbstractButton *>("add-camera-button");
    ASSERT_NE(add, nullptr);
    press.begin(add);
    page.setInputs(rig.inputs(pairs, {}));
    press.end(page.findChild<QAbstractButton *>("add-camera-button"));
    EXPECT_TRUE(testing::processUntil([&] { return rig.addCalls == 1; }, std::chrono::seconds(2)))
        << "the press did nothing";
    testing::processUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(rig.addCalls, 1);
  }
}

// A paired link with hours or weeks left reads the time it has, not the 999-minute cap of its count.
TEST(WatchScreenTest, ALongLivedLinkReadsItsTimeLeftRatherThanACap) {
  WatchRig rig;
  std::vector<PairCredential> pairs{watchViewLink("pairaaaaaaaaaaaaaaaaaaaa", 20h + 30s),
                                    watchViewLink("pairbbbbbbbbbbbbbbbbbbbb", std::chrono::days(30) - 30s)};
  WatchScreen page(rig.inputs(std::move(pairs), {}));
  showWatchAt(page, 1200);
  const QImage shot = page.grab().toImage();
  for (const char *text :
       {"Protected credential • about 20 hr remaining", "Protected credential • about 30 d remaining"}) {
    EXPECT_TRUE(testing::screenshotShowsText(&page, QString::fromUtf8(text), shot)) << text;
  }
  EXPECT_FALSE(
      testing::screenshotShowsText(&page, QStringLiteral("Protected credential • about 999 min remaining"), shot));
}

TEST(WatchScreenTest, CardsFillTheColumnsOfEachLayout) {
  const struct {
    int width;
    int columns;
  } layouts[] = {{480, 1}, {659, 1}, {660, 2}, {1179, 2}, {1180, 3}, {1400, 3}};
  for (const auto &layout : layouts) {
    WatchRig rig;
    std::vector<PairCredential> pairs{watchViewLink("pairaaaaaaaaaaaaaaaaaaaa", 2h),
                                      watchViewLink("pairbbbbbbbbbbbbbbbbbbbb", 30s),
                                      watchViewLink("pairccccccccccccccccccc", 90s)};
    WatchScreen page(rig.inputs(std::move(pairs), {watchViewCamera("cam-1", "Porch", 1000s, 60s)}));
    showWatchAt(page, layout.width);
    EXPECT_EQ(page.metrics().columns, layout.columns) << layout.width;
    auto *a = page.findChild<QWidget *>("paired-camera-pairaaaaaaaaaaaaaaaaaaaa");
    auto *b = page.findChild<QWidget *>("paired-camera-pairbbbbbbbbbbbbbbbbbbbb");
    auto *c = page.findChild<QWidget *>("paired-camera-pairccccccccccccccccccc");
    ASSERT_TRUE(a && b && c);
    // Cards side by side share a row; the next card starts a new row once the columns are full.
    EXPECT_EQ(a->y() == b->y(), layout.columns >= 2) << layout.width;
    EXPECT_EQ(a->y() == c->y(), layout.columns >= 3) << layout.width;
    EXPECT_NEAR(double(a->width()) / a->height(), layout.columns == 1 ? 1.38 : 1.32, 0.02) << layout.width;
    const QImage shot = page.grab().toImage();
    for (const char *text :
         {"Glimboard", "1 authorized Space camera and 3 nearby pairs shown.", "Space cameras", "Nearby paired cameras",
          "Paired camera pairaaaaaa", "Protected credential • about 120 min remaining",
          "Protected credential • about 1 min remaining", "Protected credential • about 2 min remaining", "Porch",
          "Live view", "Ready for viewers", "1 of 2 viewer slots available"}) {
      EXPECT_TRUE(testing::screenshotShowsText(&page, QString::fromUtf8(text), shot)) << layout.width << " " << text;
    }
    EXPECT_EQ(a->accessibleName(), QStringLiteral("Paired camera pairaaaaaa, protected link ready"));
    EXPECT_TRUE(pillShown(&page, QStringLiteral("Ready to connect")));
  }
}

// The page's named icons: the overview's house and link, the add and scanner actions, the empty
// page's add-photo tile, and a paired card's link pill and chevron, or its broken link once expired.
TEST(WatchScreenTest, EachPartShowsItsNamedIcon) {
  WatchRig rig;
  const auto iconIn = [](QWidget *page, const char *key) {
    QWidget *found = page->findChild<QWidget *>(QString::fromLatin1(key));
    if (!found) return QStringLiteral("<missing>");
    if (found->property("iconName").isValid()) return found->property("iconName").toString();
    for (QWidget *child : found->findChildren<QWidget *>()) {
      if (child->property("iconName").isValid() && !child->property("iconName").toString().isEmpty())
        return child->property("iconName").toString();
    }
    return QStringLiteral("<none>");
  };
  const auto pillIcon = [](QWidget *page, const QString &label) {
    for (StatusPill *pill : page->findChildren<StatusPill *>()) {
      if (pill->label() == label) return pill->iconName();
    }
    return QStringLiteral("<missing>");
  };
  WatchScreen empty(rig.inputs({}, {}));
  showWatchAt(empty, 900);
  WatchScreen paired(rig.inputs({watchViewLink("ready-link", 2h), watchViewLink("gone-link", -1s)}, {}));
  showWatchAt(paired, 900);
  const struct {
    QWidget *page;
    const char *key;
    const char *icon;
  } icons[] = {
      {&empty, "watch-overview-space", "house"},
      {&empty, "watch-overview-paired", "link"},
      {&empty, "add-camera-button", "add"},
      {&empty, "empty-add-camera", "qr_code_scanner"},
      {&empty, "watch-real-empty-state", "add_a_photo"},
      {&paired, "paired-camera-chevron", "chevron_right"},
      {&paired, "paired-camera-broken-link", "link_off"},
  };
  for (const auto &[page, key, icon] : icons) EXPECT_EQ(iconIn(page, key), QString::fromLatin1(icon)) << key;
  EXPECT_EQ(pillIcon(&paired, QStringLiteral("Ready to connect")), QStringLiteral("link"));
  EXPECT_EQ(pillIcon(&paired, QStringLiteral("Link expired")), QStringLiteral("link_off"));
}

TEST(WatchScreenTest, PairedCardOpensUntilItsLinkExpiresOnTime) {
  WatchRig rig;
  WatchScreen page(rig.inputs({watchViewLink("soon-expiring", 4s), watchViewLink("past", -1s)}, {}));
  showWatchAt(page, 900);
  auto *soon = page.findChild<PairedCameraCard *>("paired-camera-soon-expiring");
  auto *past = page.findChild<PairedCameraCard *>("paired-camera-past");
  ASSERT_TRUE(soon && past);
  EXPECT_TRUE(past->expired());
  EXPECT_FALSE(past->expiryTimerPending());
  EXPECT_TRUE(soon->expiryTimerPending());
  QTest::mouseClick(soon, Qt::LeftButton, {}, centreOf(soon));
  QTest::mouseClick(past, Qt::LeftButton, {}, centreOf(past));
  EXPECT_EQ(rig.openedPairs, std::vector<QString>{QStringLiteral("soon-expiring")});

  // A rebuild with the same credential keeps the card and its pending timer.
  page.setInputs(rig.inputs({watchViewLink("past", -1s), soon->credential()}, {}));
  settleWatch();
  EXPECT_EQ(page.findChild<PairedCameraCard *>("paired-camera-soon-expiring"), soon);
  EXPECT_TRUE(soon->expiryTimerPending());

  // The card turns when its own timer fires, not when a reader next asks.
  EXPECT_TRUE(QTest::qWaitFor([&] { return soon->accessibleName().endsWith(QStringLiteral("expired")); }, 30000));
  EXPECT_TRUE(soon->expired());
  settleWatch();
  EXPECT_EQ(soon->accessibleName().toStdString(), "Paired camera soon-expir, protected link expired");
  EXPECT_TRUE(pillShown(&page, QStringLiteral("Link expired")));
  EXPECT_TRUE(testing::screenshotShowsText(&page, QStringLiteral("Protected credential • expired")));
  QTest::mouseClick(soon, Qt::LeftButton, {}, centreOf(soon));
  EXPECT_EQ(rig.openedPairs.size(), 1u);

  // A card that leaves the list takes its timer with it.
  QPointer<PairedCameraCard> gone = past;
  page.setInputs(rig.inputs({}, {}));
  settleWatch();
  EXPECT_TRUE(gone.isNull());
}

TEST(WatchScreenTest, SpaceCardsOfferOpeningOnlyWhereThePageAllows) {
  WatchRig rig;
  auto ready = watchViewCamera("ready", "Porch", 1000s, 60s);
  auto pending = watchViewCamera("pending", "Garage", 1000s, 60s);
  auto own = watchViewCamera("own", "This laptop", 1000s, 60s);
  own.view.isThisInstallation = true;
  auto fullPriority = watchViewCamera("full", "Hall", 1000s, 60s, 0);
  fullPriority.view.priorityPreemptionAvailable = true;
  auto leaseOver = watchViewCamera("over", "Yard", 1000s, 0s);
  WatchScreen page(rig.inputs({}, {ready, pending, own, fullPriority, leaseOver}, {"pending", "own"}));
  showWatchAt(page, 1200);

  auto openButton = [&](const char *id) {
    return page.findChild<QPushButton *>(QStringLiteral("open-authorized-space-camera-") + id);
  };
  ASSERT_TRUE(openButton("ready") && openButton("pending") && openButton("full") && openButton("over"));
  EXPECT_TRUE(openButton("ready")->isEnabled());
  EXPECT_FALSE(openButton("pending")->isEnabled());
  EXPECT_TRUE(openButton("full")->isEnabled());
  EXPECT_FALSE(openButton("over")->isEnabled());
  EXPECT_FALSE(openButton("own"));
  {
    // The play glyph stands out from the button's own fill, as the application's style draws it.
    QPushButton *play = openButton("ready");
    play->setStyleSheet(QuillfenceTheme::dark().styleSheet());
    const QImage drawn = play->grab().toImage();
    const auto luminance = [](const QColor &c) {
      const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double fill = luminance(drawn.pixelColor(drawn.width() / 2, 6));
    double best = 1.0;
    for (int y = drawn.height() / 2 - 12; y < drawn.height() / 2 + 12; ++y) {
      for (int x = drawn.width() / 2 - 12; x < drawn.width() / 2 + 12; ++x) {
        const double ink = luminance(drawn.pixelColor(x, y));
        best = std::max(best, (std::max(ink, fill) + 0.05) / (std::min(ink, fill) + 0.05));
      }
    }
    EXPECT_GE(best, 4.5);
  }
  EXPECT_FALSE(page.findChild<QWidget *>("camera-readiness-own"));
  EXPECT_TRUE(page.findChild<QWidget *>("camera-readiness-ready"));
  EXPECT_TRUE(page.findChild<QWidget *>("authorized-space-camera-blocked-full"));
  EXPECT_FALSE(page.findChild<QWidget *>("authorized-space-camera-blocked-ready"));
  EXPECT_EQ(page.findChild<QWidget *>("camera-readiness-semantics-ready")->accessibleName(),
            QStringLiteral("Ready for viewers. 1 of 2 viewer slots available"));

  auto *overCard = page.findChild<AuthorizedSpaceCameraCard *>("authorized-space-camera-over");
  auto *ownCard = page.findChild<AuthorizedSpaceCameraCard *>("authorized-space-camera-own");
  EXPECT_TRUE(overCard->deadlinePassed());
  EXPECT_FALSE(overCard->deadlineTimerPending());
  EXPECT_FALSE(ownCard->deadlineTimerPending());
  EXPECT_EQ(ownCard->accessibleName(),
            QStringLiteral("This laptop, this installation, use Camera Mode on this device"));

  // The pending camera opens only from the recovery card; this installation's own is never listed.
  ASSERT_TRUE(page.findChild<QWidget *>("pending-viewer-recovery-card"));
  EXPECT_FALSE(page.findChild<QWidget *>("open-viewer-recovery-own"));
  QTest::mouseClick(page.findChild<QPushButton *>("open-viewer-recovery-pending"), Qt::LeftButton);
  QTest::mouseClick(openButton("pending"), Qt::LeftButton);
  QTest::mouseClick(openButton("ready"), Qt::LeftButton);
  QTest::mouseClick(ownCard, Qt::LeftButton, {}, centreOf(ownCard));
  EXPECT_EQ(rig.openedRecovery, std::vector<QString>{QStringLiteral("pending")});
  EXPECT_EQ(rig.openedSpace, std::vector<QString>{QStringLiteral("ready")});

  const QImage shot = page.grab().toImage();
  EXPECT_TRUE(pillShown(&page, QStringLiteral("This device")));
  EXPECT_TRUE(pillShown(&page, QStringLiteral("Primary")));
  for (const char *text : {"This device • use Camera Mode", "Check camera",
                           "At capacity. A higher-priority opening can replace one lower-priority view after "
                           "confirmation.",
                           "Saved live-session recovery", "Garage"}) {
    EXPECT_TRUE(testing::screenshotShowsText(&page, QString::fromUtf8(text), shot)) << text;
  }
}

// A card that cannot be opened is not dead to a tap: it hands its reason on to be said, and the Space
// cameras heading offers the refresh that a full camera's card names.
TEST(WatchScreenTest, ATapOnACardThatCannotOpenSaysWhyAndTheHeadingRefreshes) {
  WatchRig rig;
  auto notWaiting = watchViewCamera("off", "Porch", 1000s, 0s);
  notWaiting.view.readiness = AccountSpaceCameraReadiness::unavailable;
  auto full = watchViewCamera("full", "Hall", 1000s, 60s, 0);
  full.view.readiness = AccountSpaceCameraReadiness::unavailable;
  auto ready = watchViewCamera("ready", "Yard", 1000s, 60s);
  auto inputs = rig.inputs({}, {notWaiting, full, ready});
  std::vector<std::pair<QString, QString>> blocked;
  inputs.onBlockedSpaceCamera = [&](const WatchSpaceCamera &camera, const QString &reason) {
    blocked.emplace_back(camera.view.id, reason);
  };
  int refreshes = 0;
  inputs.onRefreshSpaceCameras = [&] { ++refreshes; };
  WatchScreen page(inputs);
  showWatchAt(page, 1200);
  for (const char *id : {"off", "full", "ready"}) {
    auto *card = page.findChild<AuthorizedSpaceCameraCard *>(QStringLiteral("authorized-space-camera-") + id);
    ASSERT_NE(card, nullptr) << id;
    QTest::mouseClick(card, Qt::LeftButton, {}, centreOf(card));
  }
  EXPECT_EQ(
      blocked,
      (std::vector<std::pair<QString, QString>>{
          {QStringLiteral("off"), QStringLiteral("Camera Mode must enable Wait for Space viewers.")},
          {QStringLiteral("full"), QStringLiteral("All viewer slots are in use. Refresh after a viewer leaves.")}}));
  EXPECT_EQ(rig.openedSpace, std::vector<QString>{QStringLiteral("ready")});
  auto *refresh = page.findChild<QPushButton *>(QStringLiteral("refresh-space-cameras"));
  ASSERT_NE(refresh, nullptr);
  EXPECT_TRUE(refresh->isVisible());
  QTest::mouseClick(refresh, Qt::LeftButton);
  EXPECT_EQ(refreshes, 1);
}

// What the shell promised about a full camera a person waits for is said on its card, not only in a
// notice that goes after four seconds: while it waits, the card says Quillfence will say so there when
// a slot is free (not to refresh after a viewer leaves); once a slot is free, the card says so until
// the camera is opened, and the tap opens it.
TEST(WatchScreenTest, AFullCameraWaitedForSaysItsPromiseOnItsCardUntilSeen) {
  WatchRig rig;
  auto full = watchViewCamera("full", "Hall", 1000s, 60s, 0);
  full.view.readiness = AccountSpaceCameraReadiness::unavailable;
  full.slotPromise = WatchSlotPromise::waiting;
  auto inputs = rig.inputs({}, {full});
  std::vector<QString> blocked;
  inputs.onBlockedSpaceCamera = [&](const WatchSpaceCamera &, const QString &reason) { blocked.push_back(reason); };
  WatchScreen page(inputs);
  showWatchAt(page, 1200);
  const auto line = [&](const QString &key) -> QString {
    auto *label = page.findChild<QLabel *>(key);
    return label && label->isVisible() ? label->accessibleName() : QString();
  };
  const QString waiting = QStringLiteral("All viewer slots are in use. Quillfence will say here when one is free.");
  EXPECT_EQ(line(QStringLiteral("authorized-space-camera-blocked-full")), waiting);
  auto *card = page.findChild<AuthorizedSpaceCameraCard *>(QStringLiteral("authorized-space-camera-full"));
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->accessibleName().endsWith(QStringLiteral("Open unavailable. ") + waiting))
      << card->accessibleName().toStdString();
  QTest::mouseClick(card, Qt::LeftButton, {}, centreOf(card));
  EXPECT_EQ(blocked, std::vector<QString>{waiting});

  // A slot is free: the card says so, for as long as the shell keeps it freed.
  auto freed = watchViewCamera("full", "Hall", 1000s, 60s, 1);
  freed.slotPromise = WatchSlotPromise::freed;
  inputs = rig.inputs({}, {freed});
  page.setInputs(inputs);
  settleWatch();
  const QString note = QStringLiteral("Hall has a free viewer slot. Open it from its card.");
  EXPECT_EQ(line(QStringLiteral("authorized-space-camera-slot-free-full")), note);
  EXPECT_TRUE(testing::screenshotShowsText(&page, note));
  card = page.findChild<AuthorizedSpaceCameraCard *>(QStringLiteral("authorized-space-camera-full"));
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->accessibleName().contains(note.chopped(1))) << card->accessibleName().toStdString();
  QTest::mouseClick(page.findChild<QPushButton *>("open-authorized-space-camera-full"), Qt::LeftButton);
  EXPECT_EQ(rig.openedSpace, std::vector<QString>{QStringLiteral("full")});
  // Not waited for, or opened since: no promise on the card.
  freed.slotPromise = WatchSlotPromise::none;
  page.setInputs(rig.inputs({}, {freed}));
  settleWatch();
  EXPECT_EQ(page.findChild<QLabel *>(QStringLiteral("authorized-space-camera-slot-free-full")), nullptr);
}

// While this viewer cannot reach the server, a card that cannot be opened says that, on its badge, on
// its reason line, to assistive technology and in answer to a tap, and gives no advice to act at the
// camera: a ready lease that ran out, a camera last seen unavailable and a full camera alike. A camera
// still ready opens as before, and a priority opening keeps its reason. With the server in reach again
// the same cards read the camera's own readiness ("Check camera" for the stale lease).
TEST(WatchScreenTest, ACardTheViewerCannotConfirmSaysTheServerIsOutOfReachNotToActAtTheCamera) {
  const QString outOfReach = QStringLiteral("The control-plane service could not be reached.");
  const QString enableWaiting = QStringLiteral("Camera Mode must enable Wait for Space viewers.");
  WatchRig rig;
  auto stale = watchViewCamera("stale", "Porch", 1000s, 0s);
  stale.view.lastReadyAtUtcMs = 1'000'000;
  stale.view.cameraSnapshotAtUtcMs = 1'000'000 + 3 * 60'000;
  auto off = watchViewCamera("off", "Shed", 1000s, 0s);
  off.view.readiness = AccountSpaceCameraReadiness::unavailable;
  auto full = watchViewCamera("full", "Hall", 1000s, 60s, 0);
  full.view.readiness = AccountSpaceCameraReadiness::unavailable;
  auto ready = watchViewCamera("ready", "Yard", 1000s, 60s);
  auto priority = watchViewCamera("priority", "Gate", 1000s, 60s, 0);
  priority.view.priorityPreemptionAvailable = true;
  const struct {
    const char *id;
    bool opens;
    QString inReachBadge;
    QString inReachReason;  // empty: no reason line
    QString outOfReachBadge;
    QString outOfReachReason;
  } rows[] = {
      {"stale", false, QStringLiteral("Check camera"), enableWaiting, QStringLiteral("Server unreachable"), outOfReach},
      {"off", false, QStringLiteral("Unavailable"), enableWaiting, QStringLiteral("Server unreachable"), outOfReach},
      {"full", false, QStringLiteral("At capacity"),
       QStringLiteral("All viewer slots are in use. Refresh after a viewer leaves."),
       QStringLiteral("Server unreachable"), outOfReach},
      {"ready", true, QStringLiteral("Ready for viewers"), QString(), QStringLiteral("Ready for viewers"), QString()},
      {"priority", true, QStringLiteral("Priority opening"),
       QStringLiteral("At capacity. A higher-priority opening can replace one lower-priority view after confirmation."),
       QStringLiteral("Priority opening"),
       QStringLiteral(
           "At capacity. A higher-priority opening can replace one lower-priority view after confirmation.")},
  };
  std::vector<WatchSpaceCamera> cameras{stale, off, full, ready, priority};
  std::vector<std::pair<QString, QString>> blocked;
  const auto inputsFor = [&](bool unreachable) {
    std::vector<WatchSpaceCamera> shown = cameras;
    for (WatchSpaceCamera &camera : shown) camera.serverOutOfReach = unreachable;
    auto inputs = rig.inputs({}, shown);
    inputs.onBlockedSpaceCamera = [&](const WatchSpaceCamera &camera, const QString &reason) {
      blocked.emplace_back(camera.view.id, reason);
    };
    return inputs;
  };
  WatchScreen page(inputsFor(true));
  showWatchAt(page, 1200);
  for (const bool unreachable : {true, false}) {
    SCOPED_TRACE(unreachable ? "out of reach" : "in reach again");
    if (!unreachable) {
      page.setInputs(inputsFor(false));
      settleWatch();
    }
    blocked.clear();
    rig.openedSpace.clear();
    for (const auto &row : rows) {
      SCOPED_TRACE(row.id);
      const QString id = QString::fromLatin1(row.id);
      auto *card = page.findChild<AuthorizedSpaceCameraCard *>(QStringLiteral("authorized-space-camera-") + id);
      ASSERT_NE(card, nullptr);
      const QString badge = unreachable ? row.outOfReachBadge : row.inReachBadge;
      const QString reason = unreachable ? row.outOfReachReason : row.inReachReason;
      EXPECT_EQ(card->presentation().label, badge);
      EXPECT_EQ(card->openable(), row.opens);
      auto *line = page.findChild<QLabel *>(QStringLiteral("authorized-space-camera-blocked-") + id);
      EXPECT_EQ(line && line->isVisible() ? line->text() : QString(), reason);
      const QString spoken = card->accessibleName();
      EXPECT_TRUE(spoken.contains(card->presentation().description)) << spoken.toStdString();
      if (unreachable && !row.opens) {
        EXPECT_TRUE(spoken.contains(QStringLiteral("Server unreachable. "))) << spoken.toStdString();
      }
      if (!row.opens) {
        EXPECT_TRUE(spoken.endsWith(QStringLiteral("Open unavailable. ") + reason)) << spoken.toStdString();
      }
      if (unreachable) {
        EXPECT_FALSE(spoken.contains(enableWaiting)) << spoken.toStdString();
        EXPECT_FALSE(spoken.contains(QStringLiteral("Last ready"))) << spoken.toStdString();
      }
      QTest::mouseClick(card, Qt::LeftButton, {}, centreOf(card));
    }
    // A tap on each card that cannot be opened hands on its reason; the others open.
    std::vector<std::pair<QString, QString>> reasons;
    for (const auto &row : rows) {
      if (!row.opens)
        reasons.emplace_back(QString::fromLatin1(row.id), unreachable ? row.outOfReachReason : row.inReachReason);
    }
    EXPECT_EQ(blocked, reasons);
    EXPECT_EQ(rig.openedSpace, (std::vector<QString>{QStringLiteral("ready"), QStringLiteral("priority")}));
  }
  EXPECT_TRUE(testing::screenshotShowsText(&page, QStringLiteral("Check camera")));
}

TEST(WatchScreenTest, ReadyLeaseRunsOutOnTheCardsOwnTimer) {
  WatchRig rig;
  WatchScreen page(rig.inputs({}, {watchViewCamera("cam", "Porch", 1000s, 60s)}));
  showWatchAt(page, 800);
  auto *card = page.findChild<AuthorizedSpaceCameraCard *>("authorized-space-camera-cam");
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->deadlineTimerPending());
  EXPECT_TRUE(card->openable());
  // A view with a second of lease left arrives once the page shows (however long a loaded machine took
  // to show it); the card's timer runs on real time from here.
  page.setInputs(rig.inputs({}, {watchViewCamera("cam", "Porch", 1000s, 1s)}));
  settleWatch();
  ASSERT_EQ(page.findChild<AuthorizedSpaceCameraCard *>("authorized-space-camera-cam"), card);
  EXPECT_TRUE(QTest::qWaitFor([&] { return card->deadlinePassed(); }, 30000));
  settleWatch();
  EXPECT_FALSE(card->openable());
  EXPECT_FALSE(page.findChild<QPushButton *>("open-authorized-space-camera-cam")->isEnabled());
  EXPECT_TRUE(testing::screenshotShowsText(&page, QStringLiteral("Check camera")));

  // A fresh ready view restarts the timer and clears the flag.
  page.setInputs(rig.inputs({}, {watchViewCamera("cam", "Porch", 1000s, 60s)}));
  settleWatch();
  EXPECT_EQ(page.findChild<AuthorizedSpaceCameraCard *>("authorized-space-camera-cam"), card);
  EXPECT_FALSE(card->deadlinePassed());
  EXPECT_TRUE(card->deadlineTimerPending());
}

TEST(WatchScreenTest, CardsAreBuiltOnlyOnceScrolledIntoView) {
  WatchRig rig;
  std::vector<PairCredential> pairs;
  std::vector<WatchSpaceCamera> cameras;
  for (int index = 0; index < 40; ++index) {
    pairs.push_back(watchViewLink(QStringLiteral("pair%1").arg(index, 20, 10, QChar('0')), 2h));
    cameras.push_back(
        watchViewCamera(QStringLiteral("cam-%1").arg(index), QStringLiteral("Camera %1").arg(index), 1000s, 60s));
  }
  WatchScreen page(rig.inputs(std::move(pairs), std::move(cameras)));
  page.setPalette(QuillfenceTheme::dark().palette());
  page.resize(800, 700);
  page.show();
  settleWatch();
  auto builtPaired = [&] { return page.findChildren<PairedCameraCard *>().size(); };
  auto builtSpace = [&] { return page.findChildren<AuthorizedSpaceCameraCard *>().size(); };
  // Two columns in a 700 high window: a handful of Space cards, no paired card (they sit below).
  EXPECT_GT(builtSpace(), 0);
  EXPECT_LE(builtSpace(), 8);
  EXPECT_EQ(builtPaired(), 0);

  // Scrolled to the end: the last paired cards are built, the ones passed over on the way are not.
  auto *scroll = page.findChild<QScrollArea *>(WatchScreen::kScrollKey);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  settleWatch();
  auto *last = page.findChild<PairedCameraCard *>("paired-camera-pair00000000000000000039");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->isVisible());
  EXPECT_LT(builtPaired(), 40);
  EXPECT_TRUE(testing::screenshotShowsText(&page, QStringLiteral("Paired camera pair000000")));
  QTest::mouseClick(last, Qt::LeftButton, {}, centreOf(last));
  EXPECT_EQ(rig.openedPairs, (std::vector<QString>{QStringLiteral("pair00000000000000000039")}));

  // A built card stays built (with its timer) across rebuilds; new inputs build nothing more.
  const auto before = builtPaired();
  page.setInputs(page.inputs());
  settleWatch();
  EXPECT_EQ(page.findChild<PairedCameraCard *>("paired-camera-pair00000000000000000039"), last);
  EXPECT_EQ(builtPaired(), before);
}

// Paired cards below keep the page scrolling at both heights, so the grid neither moves nor changes
// width as the window grows: only the view's new size shows its slots.
TEST(WatchScreenTest, CardsComeIntoViewWhenTheWindowGrows) {
  WatchRig rig;
  std::vector<PairCredential> pairs;
  for (int index = 0; index < 40; ++index) {
    pairs.push_back(watchViewLink(QStringLiteral("pair%1").arg(index, 20, 10, QChar('0')), 2h));
  }
  WatchScreen page(
      rig.inputs(std::move(pairs), {watchViewCamera(QStringLiteral("cam-1"), QStringLiteral("Porch"), 1000s, 60s)}));
  page.setPalette(QuillfenceTheme::dark().palette());
  page.resize(800, 150);
  page.show();
  settleWatch();
  ASSERT_EQ(page.findChildren<AuthorizedSpaceCameraCard *>().size(), 0);
  page.resize(800, 1000);
  settleWatch();
  auto *card = page.findChild<AuthorizedSpaceCameraCard *>(QStringLiteral("authorized-space-camera-cam-1"));
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->isVisible());
  EXPECT_TRUE(testing::screenshotShowsText(&page, QStringLiteral("Porch")));
}

}  // namespace
}  // namespace qf
