/*
 * Builds the Events, Settings and Devices pages and the camera health card from plain input
 * structs, then checks which sections appear, in what order and with which words. Plain labels
 * fill the optional sections, and times come from a fixed UTC value or a hand-set monotonic clock,
 * so ages and lifetimes come out the same on each run. A page must be shown and its events run
 * before positions or pixels are read. After new links are set, the old cards' deletions must run
 * before a lookup by name.
 */
#include "presentation/devices/devices_screen.h"
#include "presentation/events/events_screen.h"
#include "presentation/settings/settings_screen.h"

#include "presentation/common/quillfence_theme.h"
#include "support/manual_clock.h"
#include "support/screen_text.h"
#include "support/text_fit.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;

// The name serves as both text and object name, so a test can find the label again inside a page.
// The label starts without a parent: a page that adopts it deletes it, and a test that never gives
// it to a page has to delete it itself.
QWidget *sectionStandIn(const char *name) {
  auto *label = new QLabel(QString::fromLatin1(name));
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

// The object names of the page's direct content, in order, skipping unnamed helpers.
QStringList namedChildrenInOrder(QWidget *page, const QStringList &names) {
  // Each entry pairs the top edge, in page coordinates, with the name, so sections nested at
  // different depths can be compared. A name that is not found is left out, which makes the result
  // shorter than the expected list and fails the comparison.
  QList<QPair<int, QString>> found;
  for (const QString &name : names) {
    if (QWidget *widget = page->findChild<QWidget *>(name)) {
      found.append({widget->mapTo(page, QPoint(0, 0)).y(), name});
    }
  }
  // Pairs sort by their first member, so the order is top to bottom; two widgets at the same
  // height fall back to the order of their names.
  std::sort(found.begin(), found.end());
  QStringList ordered;
  for (const auto &entry : found) ordered << entry.second;
  return ordered;
}

// Replaced cards are deleted from the event loop; let that happen before looking them up.
void settleDeletions() {
  // Deferred deletions are sent explicitly because processEvents alone may leave them queued when
  // no outer event loop is running. The second call then handles what is left, such as layout and
  // painting of the new cards.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
}

// Gives the page the dark palette and a filled background, so that a screenshot has the theme's
// colours behind its text, and runs the pending events so that the layout is done before a test
// reads positions.
void showPage(QWidget &page) {
  page.setPalette(QuillfenceTheme::dark().palette());
  page.setAutoFillBackground(true);
  page.resize(900, 1400);
  page.show();
  QApplication::processEvents();
}

TEST(SectionPagesTest, EventsShowsWhatExistsInOrderWithItsFallbacks) {
  {
    // With no inputs at all the page has neither a library nor a failure to show, so it falls back
    // to its loading card.
    EventsScreen page({});
    showPage(page);
    EXPECT_TRUE(testing::screenshotShowsText(&page, "Opening authorized alerts and private device storage."));
    EXPECT_TRUE(testing::screenshotShowsText(&page, "Opening private event storage…"));
    EXPECT_NE(page.findChild<QWidget *>("events-real-loading"), nullptr);
  }
  int retries = 0;
  EventsScreenInputs inputs;
  inputs.foregroundAlerts = sectionStandIn("alerts-section");
  inputs.remoteEventMedia = sectionStandIn("cloud-section");
  inputs.mediaStorageFailed = true;
  inputs.onRetryMediaStorage = [&] { ++retries; };
  // The storage failure decides the subtitle even though alerts and cloud events are both present.
  EXPECT_EQ(eventsScreenSubtitle(inputs),
            "Private saved-media initialization did not complete, so saved-media access remains closed.");
  EventsScreen page(inputs);
  showPage(page);
  // The names go in as the exact reverse of the expected order, so the match can come from the
  // measured positions alone.
  EXPECT_EQ(namedChildrenInOrder(&page, {"events-media-storage-failure", "cloud-section", "alerts-section"}),
            (QStringList{"alerts-section", "cloud-section", "events-media-storage-failure"}));
  page.findChild<QPushButton *>("retry-events-media-storage")->click();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(page.findChild<QWidget *>("events-real-loading"), nullptr);

  // No page is built from these inputs: the subtitle is worked out from the struct, and adding
  // cloud events to the same library changes the sentence.
  EventsScreenInputs library;
  library.mediaLibrary = sectionStandIn("library");
  EXPECT_EQ(eventsScreenSubtitle(library),
            "Foreground Space alerts plus verified snapshots and clips saved privately on this device.");
  library.remoteEventMedia = sectionStandIn("cloud");
  EXPECT_EQ(eventsScreenSubtitle(library),
            "Authorized encrypted cloud events plus configured foreground alerts and private saved media.");
  // These two labels never got a parent, so nothing else would delete them.
  delete library.mediaLibrary;
  delete library.remoteEventMedia;
}

TEST(SectionPagesTest, SettingsLeadsWithAppLockAndNamesWhatItControls) {
  // The media library is left unset and no failure is flagged, which is the state that shows the
  // loading card between the push and archive sections.
  SettingsScreenInputs inputs;
  inputs.motionPushNotifications = sectionStandIn("push-section");
  inputs.portableArchive = sectionStandIn("archive-section");
  EXPECT_EQ(settingsScreenSubtitle(inputs),
            "Control verified motion notifications, privacy, and local-media cleanup on this installation.");
  SettingsScreen page(inputs);
  showPage(page);
  // Again the names are given in reverse, so the order found is the order on the page.
  EXPECT_EQ(namedChildrenInOrder(
                &page, {"archive-section", "settings-media-storage-loading", "push-section", "app-lock-section"}),
            (QStringList{"app-lock-section", "push-section", "settings-media-storage-loading", "archive-section"}));
  EXPECT_TRUE(testing::screenshotShowsText(&page, "App Lock"));
  // With notifications configured they are no planned item.
  EXPECT_EQ(page.findChild<QWidget *>("settings-planned-items"), nullptr);

  // The same page without push or archive and with media storage failed: the failure card and its
  // retry button take the place of the loading card.
  SettingsScreenInputs plain;
  plain.mediaStorageFailed = true;
  EXPECT_EQ(settingsScreenSubtitle(plain), "Control verified privacy and local-media cleanup on this installation.");
  SettingsScreen failed(plain);
  showPage(failed);
  EXPECT_NE(failed.findChild<QWidget *>("settings-media-storage-failure"), nullptr);
  EXPECT_NE(failed.findChild<QWidget *>("retry-settings-media-storage"), nullptr);
  EXPECT_EQ(failed.findChild<QWidget *>("push-section"), nullptr);
  // Without them, "Notifications" is listed among the planned items, after the sections that work.
  QWidget *planned = failed.findChild<QWidget *>("settings-planned-notifications");
  ASSERT_NE(planned, nullptr);
  EXPECT_EQ(testing::visibleTexts(planned),
            (QStringList{"Notifications", "Planned people, motion, sound, and quiet-hour controls"}));
  EXPECT_EQ(
      namedChildrenInOrder(&failed, {"settings-planned-items", "settings-media-storage-failure", "app-lock-section"}),
      (QStringList{"app-lock-section", "settings-media-storage-failure", "settings-planned-items"}));
  // Just the subtitle is checked from here on. The archive label is not given to a page, so it is
  // deleted by hand below.
  plain.mediaStorageFailed = false;
  plain.portableArchive = sectionStandIn("archive");
  EXPECT_EQ(settingsScreenSubtitle(plain),
            "Control verified privacy, local-media cleanup, and encrypted portable archives on this installation.");
  delete plain.portableArchive;
}

// Makes a credential that differs between tests in its pair id, role and expiry. The key bytes and
// the device id are fixed; the device id turns up again in the object names of the link cards.
PairCredential linkFor(const QString &pairId, PairingRole role, UtcMicros expiresAt) {
  return PairCredential(SecretBytes(32, 0x41), pairId, QStringLiteral("qf_device"), role, PairingPurpose::legacyLive,
                        expiresAt);
}

TEST(DevicesScreenTest, LifetimesAndTicksFollowTheMinute) {
  const UtcMicros now = utcFromEpochMs(1'800'000'000'000);
  struct Case {
    std::chrono::microseconds remaining;
    const char *text;
  };
  // Whole units are rounded down: 125 s is 2 min and 59 s is less than one, so it reads
  // "Expiring". The last whole second still counts as expiring, while 999 ms is already "Expired".
  // 20 hours is 1,200 minutes, past the 999 limit, so the unit becomes hours.
  for (const Case &c : std::vector<Case>{{125s, "About 2 min remaining"},
                                         {60s, "About 1 min remaining"},
                                         {59s, "Expiring"},
                                         {1s, "Expiring"},
                                         {999ms, "Expired"},
                                         {-5s, "Expired"},
                                         {std::chrono::minutes(999), "About 999 min remaining"},
                                         // Past 999 minutes a time, not the cap.
                                         {std::chrono::hours(20), "About 20 hr remaining"},
                                         {std::chrono::days(30), "About 30 d remaining"}}) {
    EXPECT_EQ(protectedLinkLifetimeText(c.remaining), c.text) << c.text;
  }
  // 125 s left: next change after 5 s (120 s, still 2 min), then 1 s later at 119 s.
  EXPECT_EQ(protectedLinkNextTick({linkFor("p", PairingRole::viewer, now + 125s)}, now), 5s);
  EXPECT_EQ(protectedLinkNextTick({linkFor("p", PairingRole::viewer, now + 125s)}, now + 5s), 1s);
  // Below a minute the next tick is the expiry itself, here 30 s away. A link already past its
  // expiry has no further change to wait for, so there is no tick.
  EXPECT_EQ(protectedLinkNextTick({linkFor("p", PairingRole::viewer, now + 30s)}, now), 30s);
  EXPECT_EQ(protectedLinkNextTick({linkFor("p", PairingRole::viewer, now - 1s)}, now), std::nullopt);
  // The title keeps the first 10 characters of the pair id: "pair-0123456789abcdef" becomes
  // "pair-01234", and the 8 characters of "short-id" stay whole.
  EXPECT_EQ(protectedLinkTitle(linkFor("pair-0123456789abcdef", PairingRole::camera, now)), "Camera link pair-01234");
  EXPECT_EQ(protectedLinkTitle(linkFor("short-id", PairingRole::viewer, now)), "Viewer link short-id");
}

TEST(DevicesScreenTest, LinksShowByPhaseAndRevokeOnlyAfterConfirmation) {
  // The page reads the time through a callback that refers to this variable, so adding to it later
  // moves the page's clock.
  UtcMicros now = utcFromEpochMs(1'800'000'000'000);
  std::vector<QString> revoked;
  int answers = 0;
  bool answer = false;
  DevicesScreenInputs inputs;
  inputs.utcNow = [&] { return now; };
  inputs.onRevokePairedDevice = [&](const PairCredential &credential) { revoked.push_back(credential.pairId()); };
  // Answers at once with the current value of answer and counts the question, so the test can tell
  // a refused revocation from one that was never asked about.
  inputs.confirm = [&](QWidget *, const QString &title, const QString &, const QString &, const QString &,
                       const QString &key) {
    ++answers;
    EXPECT_EQ(title, "Revoke paired device?");
    EXPECT_EQ(key, "confirm-revoke-device");
    return answer;
  };
  inputs.links.phase = ProtectedLinksPhase::loading;
  DevicesScreen page(inputs);
  showPage(page);
  EXPECT_NE(page.findChild<QWidget *>("protected-devices-loading"), nullptr);
  // Refresh is off while a load is still running.
  EXPECT_FALSE(page.findChild<QWidget *>("refresh-protected-devices")->isEnabled());
  EXPECT_TRUE(testing::screenshotShowsText(&page, "Devices"));

  ProtectedLinksState ready;
  ready.phase = ProtectedLinksPhase::ready;
  // One link has minutes left and the other is in its last minute, so both kinds of lifetime text
  // are on the page together.
  ready.credentials = {linkFor("pair-aaaaaaaaaaaa", PairingRole::viewer, now + 125s),
                       linkFor("pair-bbbbbbbbbbbb", PairingRole::camera, now + 30s)};
  page.setLinks(ready, {});
  settleDeletions();
  // Card and button names are built from pair id, device id and role, joined by bars.
  const QString scope = QStringLiteral("pair-aaaaaaaaaaaa|qf_device|viewer");
  auto *card = page.findChild<QWidget *>("protected-device-" + scope);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->accessibleName(), "Viewer protected link pair-aaaaa. About 2 min remaining.");
  EXPECT_TRUE(testing::screenshotShowsText(&page, "Camera link pair-bbbbb"));
  EXPECT_TRUE(testing::screenshotShowsText(&page, "Expiring"));
  // The page has one tick for all its links and takes the nearest: 5 s for the link with 125 s
  // left, against 30 s for the other.
  EXPECT_EQ(page.scheduledTick(), std::optional<std::chrono::microseconds>(5s));
  auto *revoke = page.findChild<QPushButton *>("revoke-device-" + scope);
  ASSERT_NE(revoke, nullptr);
  // The first click is refused by the confirmation and must revoke nothing; the second is accepted
  // and reports the pair id once.
  revoke->click();
  EXPECT_TRUE(revoked.empty());
  answer = true;
  revoke->click();
  EXPECT_EQ(revoked, std::vector<QString>{"pair-aaaaaaaaaaaa"});
  EXPECT_EQ(answers, 2);

  // While revoking the button says so and is disabled; an expired link cannot be revoked.
  now += 31s;
  // After 31 s the first link still has 94 s, so it is the pair id in the revoking set that
  // disables its button. The second link had 30 s and is now 1 s past its expiry.
  page.setLinks(ready, {QStringLiteral("pair-aaaaaaaaaaaa")});
  settleDeletions();
  // Setting the links replaced the cards, so the old button pointer must not be used again and the
  // button is looked up anew.
  revoke = page.findChild<QPushButton *>("revoke-device-" + scope);
  EXPECT_EQ(revoke->text(), "Revoking…");
  EXPECT_FALSE(revoke->isEnabled());
  auto *expired = page.findChild<QPushButton *>("revoke-device-pair-bbbbbbbbbbbb|qf_device|camera");
  EXPECT_FALSE(expired->isEnabled());
  EXPECT_TRUE(testing::visibleTexts(&page).contains("Expired"));

  ProtectedLinksState broken;
  broken.phase = ProtectedLinksPhase::error;
  // The reset button belongs to the error state and is offered here because the stored credentials
  // are flagged as corrupt.
  broken.canResetCorruptCredentials = true;
  page.setLinks(broken, {});
  settleDeletions();
  EXPECT_TRUE(testing::screenshotShowsText(&page, "Protected device links are unavailable on this installation."));
  EXPECT_NE(page.findChild<QWidget *>("reset-corrupt-pair-credentials"), nullptr);
  // Ready with no credentials is a state of its own, with its own sentence, and must not look like
  // loading or an error.
  ProtectedLinksState empty;
  empty.phase = ProtectedLinksPhase::ready;
  page.setLinks(empty, {});
  settleDeletions();
  EXPECT_TRUE(testing::screenshotShowsText(&page, "No active protected links are stored on this installation."));
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

using namespace std::chrono_literals;

// Sets up a report whose age has two parts: how old it was when the server took its snapshot
// (serverGap) and how long ago this device received that snapshot (receivedAgo). With 70 s and 10
// s the report is 80 s old.
CameraHealthEntry healthEntry(const testing::ManualMonotonicClock &clock, Micros receivedAgo, Micros serverGap) {
  CameraHealthEntry entry;
  entry.camera.id = QStringLiteral("cam-1");
  entry.camera.name = QStringLiteral("Porch");
  entry.camera.readiness = AccountSpaceCameraReadiness::ready;
  entry.camera.cameraSnapshotAtUtcMs = 1'800'000'000'000;
  entry.camera.readyLeaseObservedAt = clock.now() - receivedAgo;
  // The lease counts from the time of receipt, so adding receivedAgo leaves exactly 120 s of it
  // from now, whatever age the test chose.
  entry.camera.readyLeaseDuration = receivedAgo + 120s;
  // The report's own time is set back from the snapshot's server time, so the gap is measured
  // between two server times and does not depend on the local clock.
  const qint64 observedMs =
      entry.camera.cameraSnapshotAtUtcMs - std::chrono::duration_cast<std::chrono::milliseconds>(serverGap).count();
  CameraHealthObservation health(CameraHealthSnapshot(80, CameraPowerState::charging, CameraNetworkTransport::wifi),
                                 QDateTime::fromMSecsSinceEpoch(observedMs, Qt::UTC));
  entry.health = health;
  return entry;
}

// A camera named at the limit of 128 characters heads its card on one line from its start, cut at its
// end with "…", and is spoken whole: a name of words, and one of a single word with no space to break at.
TEST(CameraHealthTest, ALongCameraNameHeadsItsCardFromItsStart) {
  for (const QString &name :
       {(QStringLiteral("Porch camera with a very long name that keeps going ") + QString(128, 'x')).left(128),
        QString(128, 'x')}) {
    SCOPED_TRACE(name.toStdString());
    testing::ManualMonotonicClock clock(1000s);
    CameraHealthEntry entry = healthEntry(clock, 10s, 70s);
    entry.camera.name = name;
    // The card at the width its grid gives it, which a top-level window would widen to its content.
    QWidget grid;
    grid.resize(400, 300);
    // The card lives on the stack but gets the grid as its parent, so it must be declared after
    // the grid. It is then destroyed first and leaves the grid, which would otherwise try to
    // delete it.
    CameraHealthCard card(entry, true, clock);
    card.setParent(&grid);
    card.setGeometry(0, 0, 400, 300);
    grid.show();
    // The condition is never true, so this simply runs the event loop for 50 ms and lets the card
    // lay out and paint.
    testing::processUntil([] { return false; }, 50ms);
    // An empty string means no fault; comparing strings rather than a bool puts the fault's
    // description in the failure message.
    EXPECT_EQ(testing::nameDrawingFault(&card, entry.camera.name).toStdString(), std::string());
  }
}

TEST(CameraHealthTest, TextsFollowAgePowerAndNetwork) {
  // Ages round down to the largest whole unit: 80 s gives 1 min, 3 h 10 min gives 3 hr, and 50 h
  // gives 2 d. Below a minute no number is shown.
  EXPECT_EQ(cameraHealthAgeLabel(59s), "confirmed just now");
  EXPECT_EQ(cameraHealthAgeLabel(80s), "confirmed 1 min ago");
  EXPECT_EQ(cameraHealthAgeLabel(3h + 10min), "confirmed 3 hr ago");
  EXPECT_EQ(cameraHealthAgeLabel(50h), "confirmed 2 d ago");
  // Without a battery level the label is the power state alone, with no percentage or separator in
  // front.
  EXPECT_EQ(
      cameraPowerLabel(CameraHealthSnapshot(std::nullopt, CameraPowerState::external, CameraNetworkTransport::wifi)),
      "External power");
  EXPECT_EQ(cameraPowerLabel(CameraHealthSnapshot(42, CameraPowerState::battery, CameraNetworkTransport::wifi)),
            "42% · On battery");
  EXPECT_EQ(cameraNetworkLabel(CameraNetworkTransport::ethernet), "Ethernet connection");
  EXPECT_EQ(cameraNetworkLabel(CameraNetworkTransport::unknown), "Network type unknown");
}

TEST(CameraHealthTest, AReportTurnsStaleOnTimeAndAMemberNeverSeesIt) {
  testing::ManualMonotonicClock clock(1000s);
  // Observed 70 s before the snapshot, received 10 s ago: 80 s old, current for 10 s more.
  CameraHealthEntry fresh = healthEntry(clock, 10s, 70s);
  EXPECT_EQ(cameraHealthAge(fresh, clock.now()), 80s);
  CameraHealthCard owner(fresh, true, clock);
  owner.resize(400, 300);
  EXPECT_FALSE(owner.healthExpired());
  EXPECT_TRUE(owner.semanticLabel().contains("Current · confirmed 1 min ago")) << owner.semanticLabel().toStdString();
  EXPECT_TRUE(owner.semanticLabel().endsWith("80% · Charging. Wi-Fi connection."));

  // Exactly 90 s old when scheduled: already not current.
  CameraHealthCard edge(healthEntry(clock, 20s, 70s), true, clock);
  EXPECT_TRUE(edge.healthExpired());
  // 90 s rounds down to 1 min just as 80 s did, so the age text is the same and the words before
  // it show that the report is no longer current.
  EXPECT_TRUE(edge.semanticLabel().contains("Last report · confirmed 1 min ago"));

  // 100 ms before the report goes stale, and before the ready lease ends: both turn on time.
  CameraHealthEntry closing = healthEntry(clock, 89'900ms, 0s);
  closing.camera.readyLeaseDuration = 90s;  // 100 ms of lease left now
  // The age here comes wholly from the time since receipt, 89.9 s with no server gap, so the
  // report and the lease each have 100 ms left.
  CameraHealthCard turning(closing, true, clock);
  EXPECT_FALSE(turning.healthExpired());
  EXPECT_FALSE(turning.readyLeaseExpired());
  // The test does not move its clock here; it runs the event loop until both flags have turned.
  // The 3 s limit leaves wide room over the 100 ms due.
  ASSERT_TRUE(testing::processUntil([&] { return turning.healthExpired() && turning.readyLeaseExpired(); }, 3s));
  EXPECT_TRUE(turning.semanticLabel().contains("Last report"));
  EXPECT_TRUE(turning.semanticLabel().contains("Check camera"));

  // The entry is the one the owner card showed, so the difference comes from the owner flag alone.
  // The power and network values must be missing from the spoken label too, not just from the
  // drawn text.
  CameraHealthCard member(fresh, false, clock);
  EXPECT_TRUE(member.semanticLabel().contains("Owner-only health"));
  EXPECT_FALSE(member.semanticLabel().contains("Charging"));
  EXPECT_FALSE(member.semanticLabel().contains("Wi-Fi"));
  EXPECT_TRUE(testing::visibleTexts(&member).contains("Power and network health is owner-only"));
}

TEST(CameraHealthTest, TheDevicesPageShowsSpaceCamerasBeforeTheLinks) {
  testing::ManualMonotonicClock clock(1000s);
  DevicesScreenInputs inputs;
  inputs.monotonicClock = &clock;
  CameraHealthInventoryView view;
  view.isOwner = true;
  view.cameras = {healthEntry(clock, 10s, 70s)};
  inputs.accountSpace = view;
  int refreshes = 0;
  inputs.onRefreshAccountSpace = [&] { ++refreshes; };
  DevicesScreen page(inputs);
  page.setPalette(QuillfenceTheme::dark().palette());
  page.setAutoFillBackground(true);
  page.resize(1200, 1200);
  page.show();
  QApplication::processEvents();
  ASSERT_NE(page.findChild<QWidget *>("camera-health-card-0"), nullptr);
  // Both tops are mapped to the page, because the two inventories need not share a direct parent.
  EXPECT_LT(page.findChild<QWidget *>("camera-health-inventory")->mapTo(&page, QPoint()).y(),
            page.findChild<QWidget *>("protected-device-inventory")->mapTo(&page, QPoint()).y());
  EXPECT_TRUE(testing::screenshotShowsText(&page, "Space cameras"));
  EXPECT_TRUE(testing::screenshotShowsText(&page, "Porch"));
  page.findChild<QAbstractButton *>("refresh-camera-health")->click();
  EXPECT_EQ(refreshes, 1);

  DevicesScreenInputs empty;
  // A Space with no cameras still gets its section, with an empty card. The page is never shown,
  // which is fine because findChild also finds hidden widgets.
  empty.accountSpace = CameraHealthInventoryView{};
  DevicesScreen emptyPage(empty);
  EXPECT_NE(emptyPage.findChild<QWidget *>("camera-health-empty"), nullptr);
}

// A Devices page that holds less than a window's height starts at the top, under its margin, at a
// laptop's size and at full HD; it does not float to the middle of the window.
TEST(CameraHealthTest, TheDevicesPageStartsAtTheTopHoweverLittleItHolds) {
  testing::ManualMonotonicClock clock(1000s);
  const UtcMicros now = utcFromEpochMs(1'800'000'000'000);
  DevicesScreenInputs inputs;
  inputs.monotonicClock = &clock;
  inputs.utcNow = [&] { return now; };
  CameraHealthInventoryView view;
  view.isOwner = true;
  // One camera and one link give the page both of its inventories with little in them, so its
  // content stays shorter than either window.
  view.cameras = {healthEntry(clock, 10s, 70s)};
  inputs.accountSpace = view;
  inputs.links.phase = ProtectedLinksPhase::ready;
  inputs.links.credentials = {linkFor("pair-aaaaaaaaaaaa", PairingRole::viewer, now + 2h)};
  DevicesScreen page(inputs);
  showPage(page);
  for (const QSize size : {QSize(1100, 760), QSize(1920, 1080)}) {
    SCOPED_TRACE(size.width());
    page.resize(size);
    // Runs the event loop for 100 ms so that the new size has reached the layout before anything
    // is measured.
    testing::processUntil([] { return false; }, 100ms);
    QLabel *heading = nullptr;
    // The heading is looked up by its exact text, so a label that merely contains the word is not
    // taken for it.
    for (QLabel *label : page.findChildren<QLabel *>()) {
      if (label->text() == QStringLiteral("Devices")) heading = label;
    }
    ASSERT_NE(heading, nullptr);
    // The limit of 40 px allows for the margin; centred content would start further down.
    EXPECT_LE(heading->mapTo(&page, QPoint(0, 0)).y(), 40);
    const QWidget *links = page.findChild<QWidget *>("protected-device-inventory");
    // The bottom edge of the links must end above 660 in the 760 high window and above 980 in the
    // 1,080 high one. This shows that the content really is shorter than the window, without which
    // a heading at the top would prove nothing.
    EXPECT_LT(links->mapTo(&page, QPoint(0, links->height())).y(), size.height() - 100) << "room is left below";
  }
}

}  // namespace
}  // namespace qf
