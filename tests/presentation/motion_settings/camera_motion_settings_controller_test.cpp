// The motion settings controller over the real preference store: loading and its failures, lens
// choice, draft edits of integers, zones and schedule, verified save and reset (also when the disk
// fails or another writer changed the file), lens changes queued during a save, and awaited close.
#include "presentation/motion_settings/camera_motion_settings_controller.h"

#include "motion_settings_rig.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using Phase = CameraMotionSettingsPhase;
using testing::MotionSettingsRig;
using testing::MotionStoreAvailability;

const QString kSavedText = QStringLiteral(
    "Motion settings were saved on this device. Camera Mode still requires separate consent each session.");

// Corners run round the square, (from,from), (to,from), (to,to), (from,to), so no edges cross. The
// order matters to the vertex edits below: for 0 and 4000, index 0 is (0,0), 1 is (4000,0), 2 is
// (4000,4000) and 3 is (0,4000).
MotionDetectionProfileZone squareZone(const QString &id, const QString &name, int from, int to) {
  return MotionDetectionProfileZone(id, name, {{from, from}, {to, from}, {to, to}, {from, to}});
}

// GoogleTest builds a new fixture for each test, so the rig's file, fault switches and loader
// count start afresh there. Within one test they are shared: every controller made from the rig
// works on the same document.
class CameraMotionSettingsControllerTest : public ::testing::Test {
 protected:
  // A loaded controller that is editing the environment lens's profile.
  std::unique_ptr<CameraMotionSettingsController> editing() {
    // The load has to finish first, because beginEditing refuses while there are no confirmed
    // preferences. The check is an EXPECT since an ASSERT needs a function that returns void; a
    // failure here is therefore reported but the test goes on with a controller that is not
    // editing.
    auto controller = rig_.makeController();
    waitForTask(controller->ensureLoaded());
    EXPECT_TRUE(controller->beginEditing());
    return controller;
  }

  MotionSettingsRig rig_;
};

TEST_F(CameraMotionSettingsControllerTest, LoadsOnceShowsEachLensAndReadsFailuresAsFixedMessages) {
  // Making a controller leaves it in the loading phase with the loading text, although the loader
  // has not run. The phase alone does not show that a load is in progress.
  auto controller = rig_.makeController();
  EXPECT_EQ(controller->state().phase, Phase::loading);
  EXPECT_EQ(controller->state().statusMessage, QStringLiteral("Loading saved motion settings\u2026"));
  EXPECT_EQ(rig_.loaderCalls, 0) << "nothing is loaded before it is asked for";

  // The user lens gets a profile unlike the defaults, so the later lens switch is visible. It is
  // stored after the controller was made and before it loads, so the controller has to read the
  // store at load time.
  auto user = MotionDetectionProfile::defaults().copyWith({.sensitivityPercent = 12});
  rig_.saveBehindTheScenes(MotionDetectionLens::user, user);
  // Both calls are made before either task is awaited, so the second one meets a load that is
  // still running and has to join it instead of calling the loader again.
  auto first = controller->ensureLoaded();
  auto second = controller->ensureLoaded();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_EQ(rig_.loaderCalls, 1) << "a running load is shared";
  EXPECT_EQ(controller->state().phase, Phase::ready);
  EXPECT_EQ(controller->state().statusMessage, QStringLiteral("Saved settings loaded for environment lens."));
  EXPECT_EQ(controller->state().confirmedProfile(), MotionDetectionProfile::defaults());

  // No task is awaited after the switch: one load brings in both lenses, and selecting one only
  // changes which loaded profile is shown.
  controller->selectLens(MotionDetectionLens::user);
  EXPECT_EQ(controller->state().confirmedProfile(), user);
  EXPECT_EQ(controller->state().statusMessage, QStringLiteral("Showing saved settings for user-facing lens."));

  // A lens chosen before anything was loaded starts the load, and the load shows that lens.
  auto early = rig_.makeController();
  // selectLens hands back no task here, so the test runs the event loop until the phase turns
  // ready.
  early->selectLens(MotionDetectionLens::user);
  EXPECT_EQ(early->state().phase, Phase::loading);
  ASSERT_TRUE(testing::processUntil([&] { return early->state().phase == Phase::ready; }));
  EXPECT_EQ(early->state().statusMessage, QStringLiteral("Saved settings loaded for user-facing lens."));
  EXPECT_EQ(early->state().confirmedProfile(), user);

  struct Case {
    const char *label;
    MotionStoreAvailability availability;
    bool corruptFile;
    Phase phase;
    const char *message;
    bool canReset;
  };
  // Only the corrupt file allows a reset: there the store opens and its content is what cannot be
  // read. With no store, or one that fails to open, reset is refused. A missing store is also a
  // phase of its own, not a failure.
  const std::vector<Case> cases = {
      {"no store on this device", MotionStoreAvailability::absent, false, Phase::unavailable,
       "Motion settings are unavailable on this device. No motion setting was changed.", false},
      {"store cannot be opened", MotionStoreAvailability::failing, false, Phase::failure,
       "Motion settings storage could not be opened. No motion setting was authorized. Retry loading when local "
       "secure storage is available.",
       false},
      {"file is corrupt", MotionStoreAvailability::present, true, Phase::failure,
       "Saved motion settings could not be read. No motion setting was authorized. Reset can restore safe local "
       "defaults.",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    rig_.availability = c.availability;
    // Each case starts from a known file. The corrupt one is a JSON object without its closing
    // brace; for the others the file is removed, which also clears the profile stored earlier in
    // this test.
    rig_.writeDocument(c.corruptFile ? QByteArray("{\"version\":1") : QByteArray());
    if (!c.corruptFile) QFile::remove(rig_.documentPath());
    auto failing = rig_.makeController();
    waitForTask(failing->load());
    EXPECT_EQ(failing->state().phase, c.phase);
    EXPECT_EQ(failing->state().statusMessage, QString::fromUtf8(c.message));
    EXPECT_FALSE(failing->state().confirmedPreferences.has_value());
    EXPECT_EQ(failing->canReset(), c.canReset);
    EXPECT_FALSE(failing->beginEditing()) << "nothing to edit without preferences";
  }
}

TEST_F(CameraMotionSettingsControllerTest, IntegerEditsFollowTheProfileBoundsAndTellWhetherTheDraftDiffers) {
  auto controller = rig_.makeController();
  // This controller has neither loaded nor begun editing, so even a value within the bounds is
  // refused. The next line replaces it with one that is editing.
  EXPECT_FALSE(controller->setSensitivityPercent(50)) << "not editing yet";
  controller = editing();
  EXPECT_EQ(controller->state().statusMessage,
            QStringLiteral("Changes are a local draft until you choose Save settings."));

  using Setter = bool (CameraMotionSettingsController::*)(int);
  // The limits are inclusive: below and above are the nearest refused values, lowest and highest
  // the outermost accepted ones.
  struct Case {
    const char *label;
    Setter setter;
    int below;
    int lowest;
    int highest;
    int above;
  };
  // Sensitivity is the one setting here that accepts 0; the other three begin at 1.
  const std::vector<Case> cases = {
      {"sensitivity", &CameraMotionSettingsController::setSensitivityPercent, -1, 0, 100, 101},
      {"changed area", &CameraMotionSettingsController::setChangedAreaPercent, 0, 1, 100, 101},
      {"consecutive hits", &CameraMotionSettingsController::setConsecutiveHits, 0, 1, 10, 11},
      {"cooldown", &CameraMotionSettingsController::setCooldownSeconds, 0, 1, 3600, 3601},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // This is a copy taken before the two refused calls. Comparing the whole draft shows that a
    // refusal neither clamps the value nor touches another setting.
    const auto before = controller->state().draft;
    EXPECT_FALSE((controller.get()->*c.setter)(c.below));
    EXPECT_FALSE((controller.get()->*c.setter)(c.above));
    EXPECT_EQ(controller->state().draft, before) << "a refused value leaves the draft";
    EXPECT_TRUE((controller.get()->*c.setter)(c.lowest));
    EXPECT_TRUE((controller.get()->*c.setter)(c.highest));
  }
  // The loop set each highest value last and edits add up in one draft, so all four maxima, 100,
  // 100, 10 and 3600, are expected together.
  const auto draft = *controller->state().draft;
  EXPECT_EQ(draft.sensitivityPercent(), 100);
  EXPECT_EQ(draft.changedAreaPercent(), 100);
  EXPECT_EQ(draft.consecutiveHits(), 10);
  EXPECT_EQ(draft.cooldownSeconds(), 3600);
  EXPECT_EQ(controller->state().statusMessage, QStringLiteral("Changes are not saved yet."));
  // The store still holds the defaults in this test, so this draft equals the saved profile. The
  // message follows from comparing the two, not from whether an edit was made.
  EXPECT_TRUE(controller->replaceDraft(MotionDetectionProfile::defaults()));
  EXPECT_EQ(controller->state().statusMessage, QStringLiteral("Draft matches the saved settings."));

  controller->cancelEditing();
  EXPECT_EQ(controller->state().phase, Phase::ready);
  EXPECT_FALSE(controller->state().draft.has_value());
  EXPECT_EQ(controller->state().statusMessage, QStringLiteral("Unsaved motion-setting changes were discarded."));
}

TEST_F(CameraMotionSettingsControllerTest, ZonesAreAddedNamedMovedAndRemovedWithinTheirRules) {
  auto controller = editing();
  // The first free identifier is zone-2, since zone-1 and zone-3 are taken. The name search then
  // starts at "Zone 2", which zone-1 already bears, and moves on to "Zone 3". Identifier and name
  // can thus carry different numbers.
  auto draft = MotionDetectionProfile::defaults().copyWith(
      {.zones = std::vector<MotionDetectionProfileZone>{squareZone("zone-1", "Zone 2", 0, 4000),
                                                        squareZone("zone-3", "Porch", 5000, 9000)}});
  ASSERT_TRUE(controller->replaceDraft(draft));
  ASSERT_TRUE(controller->addZone());
  // This reference points into the draft's zones, so it is read only before the next addZone
  // changes them.
  const auto &added = controller->state().draft->zones().back();
  EXPECT_EQ(added.id(), QStringLiteral("zone-2"));
  EXPECT_EQ(added.displayName(), QStringLiteral("Zone 3")) << "the name search starts at the identifier's number";
  EXPECT_EQ(added.vertices(), squareZone("x", "x", 2500, 7500).vertices());
  ASSERT_TRUE(controller->addZone());
  // The new square depends on how many zones there are: the third spans 2500 to 7500, the fourth
  // is 500 further in on each side, 3000 to 7000.
  EXPECT_EQ(controller->state().draft->zones().back().vertices(), squareZone("x", "x", 3000, 7000).vertices());
  EXPECT_FALSE(controller->addZone()) << "four zones at most";
  EXPECT_EQ(controller->state().draft->zones().size(), 4U);

  EXPECT_FALSE(controller->removeZone(QStringLiteral("zone-9")));
  EXPECT_TRUE(controller->removeZone(QStringLiteral("zone-3")));
  EXPECT_EQ(controller->state().draft->zones()[1].id(), QStringLiteral("zone-2")) << "the others keep their order";

  // Names are trimmed before they are judged: three spaces count as empty and are refused, while "
  // Gate  " is kept as "Gate". A name of 65 characters is too long and is refused, not cut.
  EXPECT_FALSE(controller->setZoneName(QStringLiteral("zone-1"), QStringLiteral("   ")));
  EXPECT_FALSE(controller->setZoneName(QStringLiteral("zone-1"), QString(65, QLatin1Char('a'))));
  EXPECT_TRUE(controller->setZoneName(QStringLiteral("zone-1"), QStringLiteral("  Gate  ")));
  EXPECT_EQ(controller->state().draft->zones()[0].displayName(), QStringLiteral("Gate"));

  // zone-1 is the square 0..4000: its third vertex moves beyond the frame and is clamped.
  EXPECT_TRUE(controller->setZoneVertex(QStringLiteral("zone-1"), 2, 10400, 10400));
  EXPECT_EQ(controller->state().draft->zones()[0].vertices()[2], MotionDetectionProfilePoint(10000, 10000));
  // Clamping works at the low end too, and for each coordinate by itself: -5 becomes 0 while 10
  // stays.
  EXPECT_TRUE(controller->setZoneVertex(QStringLiteral("zone-1"), 0, -5, 10));
  EXPECT_EQ(controller->state().draft->zones()[0].vertices()[0], MotionDetectionProfilePoint(0, 10));
  const auto before = controller->state().draft;
  // The zone is now (0,10), (4000,0), (10000,10000), (0,4000). Moving vertex 0 to (10000,10000)
  // would put it on vertex 2. Moving vertex 3 to (8000,1000) would make its edge back to vertex 0
  // cross the edge from vertex 1 to vertex 2 near (4327,545).
  EXPECT_FALSE(controller->setZoneVertex(QStringLiteral("zone-1"), 0, 10000, 10000)) << "a duplicate vertex";
  EXPECT_FALSE(controller->setZoneVertex(QStringLiteral("zone-1"), 3, 8000, 1000)) << "crossing edges";
  // The four vertices have indexes 0 to 3, so 4 is refused. Indexes are not clamped as coordinates
  // are.
  EXPECT_FALSE(controller->setZoneVertex(QStringLiteral("zone-1"), 4, 0, 0));
  // One coordinate may be left out, but not both.
  EXPECT_FALSE(controller->setZoneVertexCoordinate(QStringLiteral("zone-1"), 0, std::nullopt, std::nullopt));
  EXPECT_FALSE(controller->setZoneVertexCoordinate(QStringLiteral("zone-1"), -1, 5, 5));
  EXPECT_FALSE(controller->setZoneVertexCoordinate(QStringLiteral("gone"), 0, 5, 5));
  EXPECT_EQ(controller->state().draft, before);
  EXPECT_TRUE(controller->setZoneVertexCoordinate(QStringLiteral("zone-1"), 1, std::nullopt, 500));
  EXPECT_EQ(controller->state().draft->zones()[0].vertices()[1], MotionDetectionProfilePoint(4000, 500))
      << "a missing coordinate keeps its value";

  // The default profile has a single zone, full-frame, and a draft must keep at least one.
  ASSERT_TRUE(controller->replaceDraft(MotionDetectionProfile::defaults()));
  EXPECT_FALSE(controller->removeZone(QStringLiteral("full-frame"))) << "the only zone stays";
}

TEST_F(CameraMotionSettingsControllerTest, ScheduleEditsKeepOneSharedWindowOnChosenWeekdays) {
  auto controller = editing();
  EXPECT_FALSE(controller->customScheduleShape().has_value());
  EXPECT_FALSE(controller->setScheduleWeekday(1, true)) << "no shape while Always";
  ASSERT_TRUE(controller->setScheduleCustom());
  const auto &windows = controller->state().draft->schedule().windowList();
  ASSERT_EQ(windows.size(), 7U);
  // Weekdays count from 1 to 7 and times are minutes of the day: 1320 is 22:00 and 420 is 07:00.
  // The end lies before the start, so each window runs past midnight into the next day.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(windows[i], MotionScheduleWindow(i + 1, 1320, 420));
  const auto custom = controller->state().draft;
  EXPECT_TRUE(controller->setScheduleCustom());
  EXPECT_EQ(controller->state().draft, custom) << "already custom: nothing changes";

  for (int weekday = 1; weekday <= 6; ++weekday) EXPECT_TRUE(controller->setScheduleWeekday(weekday, false));
  EXPECT_EQ(controller->customScheduleShape()->weekdays, std::set<int>{7});
  EXPECT_FALSE(controller->setScheduleWeekday(7, false)) << "the last weekday stays";
  EXPECT_FALSE(controller->setScheduleWeekday(8, true));
  // Only weekday 7 is left at this point. Adding 3 must put it in front of 7, not at the end in
  // the order of the edits.
  EXPECT_TRUE(controller->setScheduleWeekday(3, true));
  EXPECT_EQ(controller->state().draft->schedule().windowList().front().startWeekday(), 3) << "ascending weekdays";

  EXPECT_FALSE(controller->setScheduleStartMinute(420)) << "the start may not equal the end";
  // An end of 0 is stored as 1440, midnight at the close of the day. That is why a start of 0 is
  // accepted next: it differs from 1440. Once the start is 0, asking for an end of 0 is refused.
  // 1440 is not accepted as a start.
  EXPECT_TRUE(controller->setScheduleEndMinute(0));
  EXPECT_EQ(controller->customScheduleShape()->endMinuteOfDay, 1440);
  EXPECT_EQ(controller->state().draft->schedule().windowList().front().endMinuteOfDay(), 1440);
  EXPECT_TRUE(controller->setScheduleStartMinute(0));
  EXPECT_FALSE(controller->setScheduleEndMinute(0)) << "0 equals the start";
  EXPECT_FALSE(controller->setScheduleStartMinute(1440));

  // The two windows end at different minutes, 120 and 180, so no single shape describes them.
  // Every edit that works on the shared shape is refused, and the draft leaves this state through
  // setScheduleAlways.
  const auto uneven = MotionDetectionProfile::defaults().copyWith(
      {.schedule = MotionDetectionSchedulePreferences::windows(
           MotionScheduleClock::utc, {MotionScheduleWindow(1, 60, 120), MotionScheduleWindow(2, 60, 180)})});
  ASSERT_TRUE(controller->replaceDraft(uneven));
  EXPECT_FALSE(controller->customScheduleShape().has_value());
  EXPECT_FALSE(controller->setScheduleWeekday(3, true));
  EXPECT_FALSE(controller->setScheduleStartMinute(30));
  EXPECT_FALSE(controller->setScheduleEndMinute(30));
  EXPECT_TRUE(controller->setScheduleAlways());
  EXPECT_EQ(controller->state().draft->schedule(), MotionDetectionSchedulePreferences::always(MotionScheduleClock::utc))
      << "Always keeps the clock";
}

TEST_F(CameraMotionSettingsControllerTest, SaveIsConfirmedByTheStoreAndSurvivesInTheFile) {
  auto controller = editing();
  ASSERT_TRUE(controller->setSensitivityPercent(80));
  ASSERT_TRUE(controller->addZone());
  // A copy is needed because a confirmed save clears the draft.
  const auto draft = *controller->state().draft;
  // A QCoro task runs at once up to its first suspension, so the saving phase and its text can be
  // checked before anything is awaited.
  auto saving = controller->save();
  EXPECT_EQ(controller->state().phase, Phase::saving);
  EXPECT_EQ(controller->state().statusMessage, QStringLiteral("Saving and verifying motion settings\u2026"));
  EXPECT_FALSE(controller->canReset());
  const auto saved = waitForTask(std::move(saving));
  EXPECT_EQ(saved, draft);
  EXPECT_EQ(controller->state().phase, Phase::ready);
  EXPECT_EQ(controller->state().statusMessage, kSavedText);
  EXPECT_FALSE(controller->state().draft.has_value());
  EXPECT_EQ(rig_.reread().environment(), draft);
  EXPECT_EQ(rig_.reread().user(), MotionDetectionProfile::defaults());
  EXPECT_FALSE(waitForTask(controller->save()).has_value()) << "not editing";
}

TEST_F(CameraMotionSettingsControllerTest, UnconfirmedSaveShowsWhatWasRereadAndKeepsTheDraftToResume) {
  auto controller = editing();
  ASSERT_TRUE(controller->setConsecutiveHits(7));
  const auto draft = *controller->state().draft;
  // Another writer changed the user lens after this controller loaded: the answer is not what was asked.
  const auto other = MotionDetectionProfile::defaults().copyWith({.cooldownSeconds = 99});
  // The controller still believes the user lens has its defaults. Saving the environment lens
  // therefore cannot confirm the pair it expects, and the re-read brings in the 99-second
  // cooldown. The second save succeeds because it expects that value.
  rig_.saveBehindTheScenes(MotionDetectionLens::user, other);
  EXPECT_FALSE(waitForTask(controller->save()).has_value());
  EXPECT_EQ(controller->state().phase, Phase::failure);
  EXPECT_EQ(controller->state().failure, CameraMotionSettingsFailure::save);
  EXPECT_EQ(controller->state().statusMessage,
            QStringLiteral("The new motion settings could not be confirmed. Saved settings were re-read from this "
                           "device; review them before retrying."));
  EXPECT_EQ(controller->state().confirmedPreferences->user(), other);
  EXPECT_EQ(controller->state().draft, draft);
  ASSERT_TRUE(controller->beginEditing());
  EXPECT_EQ(controller->state().draft, draft) << "the unconfirmed draft comes back";
  EXPECT_EQ(waitForTask(controller->save()), draft);
  EXPECT_EQ(rig_.reread(), MotionDetectionPreferences(draft, other));

  // A failing disk: neither the save nor the re-read succeeds.
  ASSERT_TRUE(controller->beginEditing());
  ASSERT_TRUE(controller->setConsecutiveHits(3));
  // Both switches are needed for the unknown outcome. If only the save failed, the re-read would
  // supply confirmed preferences, as in the first half of this test.
  rig_.fileSystem().failWrites = true;
  rig_.fileSystem().failReads = true;
  EXPECT_FALSE(waitForTask(controller->save()).has_value());
  EXPECT_EQ(controller->state().statusMessage,
            QStringLiteral("The new motion settings could not be confirmed or re-read. The saved outcome is unknown; "
                           "retry loading before making more changes."));
  EXPECT_FALSE(controller->state().confirmedPreferences.has_value());
  EXPECT_FALSE(controller->beginEditing()) << "nothing confirmed to edit against";
  controller->cancelEditing();
  EXPECT_EQ(controller->state().phase, Phase::failure) << "after a failed save cancel only drops the draft";
  EXPECT_FALSE(controller->state().draft.has_value());
  EXPECT_EQ(rig_.reread().environment(), draft) << "the failed write left the file as it was";
}

TEST_F(CameraMotionSettingsControllerTest, LensChosenDuringASaveIsShownWhenItEnds) {
  for (const bool writeFails : {false, true}) {
    SCOPED_TRACE(writeFails ? "the write fails" : "the write succeeds");
    rig_.fileSystem().failWrites = false;
    auto controller = editing();
    // The file outlives the first round, which stores 45. The second round uses 46 so that its
    // draft differs from what is saved.
    ASSERT_TRUE(controller->setCooldownSeconds(writeFails ? 46 : 45));
    rig_.fileSystem().holdWrites();
    // The count may already be above zero from the previous round, so the wait below looks for an
    // increase. Only then is the save known to be stopped inside its write when the lens changes.
    const int held = rig_.fileSystem().heldWrites();
    auto saving = controller->save();
    ASSERT_TRUE(testing::processUntil([&] { return rig_.fileSystem().heldWrites() > held; }));
    controller->selectLens(MotionDetectionLens::user);
    EXPECT_EQ(controller->state().phase, Phase::saving);
    EXPECT_EQ(controller->state().statusMessage,
              QStringLiteral("Switching to user-facing lens after the current settings operation finishes."));
    EXPECT_FALSE(controller->beginEditing());
    EXPECT_FALSE(waitForTask(controller->reset()).has_value()) << "no reset during a save";
    // The outcome is set while the write is still held, so both rounds are identical up to the
    // release.
    rig_.fileSystem().failWrites = writeFails;
    rig_.fileSystem().releaseWrites();
    const auto result = waitForTask(std::move(saving));
    EXPECT_EQ(controller->state().selectedLens, MotionDetectionLens::user);
    if (writeFails) {
      EXPECT_FALSE(result.has_value());
      EXPECT_EQ(controller->state().phase, Phase::failure);
      EXPECT_FALSE(controller->state().draft.has_value()) << "the draft belonged to the other lens";
    } else {
      // save returns the profile of the lens shown when it ends, not the one it wrote. The stored
      // 45 is therefore checked through the environment profile.
      EXPECT_EQ(result, MotionDetectionProfile::defaults()) << "the user lens's profile";
      EXPECT_EQ(controller->state().phase, Phase::ready);
      EXPECT_EQ(controller->state().confirmedPreferences->environment().cooldownSeconds(), 45);
    }
  }
}

TEST_F(CameraMotionSettingsControllerTest, ResetRestoresDefaultsOnBothLensesOrFailsClosed) {
  // The user lens is given a value of its own, so the final check shows that a reset covers both
  // lenses and not just the one being edited.
  rig_.saveBehindTheScenes(MotionDetectionLens::user,
                           MotionDetectionProfile::defaults().copyWith({.consecutiveHits = 4}));
  auto controller = editing();
  ASSERT_TRUE(controller->setConsecutiveHits(9));
  // Reset works by deleting the document, so a failing delete makes it fail. Confirmed preferences
  // are then dropped, yet reset stays available and can be retried without loading first.
  rig_.fileSystem().failDeletes = true;
  auto resetting = controller->reset();
  EXPECT_EQ(controller->state().phase, Phase::resetting);
  EXPECT_EQ(controller->state().statusMessage, QStringLiteral("Resetting and verifying local motion settings\u2026"));
  EXPECT_FALSE(waitForTask(std::move(resetting)).has_value());
  EXPECT_EQ(controller->state().phase, Phase::failure);
  EXPECT_EQ(controller->state().failure, CameraMotionSettingsFailure::reset);
  EXPECT_EQ(controller->state().statusMessage,
            QStringLiteral("Motion settings could not be reset and verified. The saved outcome is unknown; retry "
                           "loading before making more changes."));
  EXPECT_FALSE(controller->state().confirmedPreferences.has_value());
  EXPECT_TRUE(controller->canReset());

  rig_.fileSystem().failDeletes = false;
  EXPECT_EQ(waitForTask(controller->reset()), MotionDetectionProfile::defaults());
  EXPECT_EQ(controller->state().phase, Phase::ready);
  EXPECT_EQ(controller->state().statusMessage,
            QStringLiteral("Motion settings were reset to safe local defaults. Camera Mode still requires separate "
                           "consent each session."));
  // A missing file reads as the defaults for both lenses.
  EXPECT_FALSE(QFile::exists(rig_.documentPath()));
  EXPECT_EQ(rig_.reread(), MotionDetectionPreferences::defaults());
}

TEST_F(CameraMotionSettingsControllerTest, CloseWaitsForARunningSaveThatThenPublishesNothing) {
  auto controller = editing();
  ASSERT_TRUE(controller->setSensitivityPercent(10));
  int notifications = 0;
  QObject::connect(controller.get(), &CameraMotionSettingsController::stateChanged, [&] { ++notifications; });
  rig_.fileSystem().holdWrites();
  auto saving = controller->save();
  ASSERT_TRUE(testing::processUntil([&] { return rig_.fileSystem().heldWrites() > 0; }));
  // The count is taken once the write is held, so the notifications from entering the saving phase
  // are already in it.
  const int before = notifications;
  auto first = controller->close();
  auto second = controller->close();
  bool closed = false;
  // The tasks and the flag are passed as parameters because a coroutine keeps its parameters in
  // its own frame. Captures would live in the temporary lambda, which is gone before the coroutine
  // resumes.
  auto closing = [](QCoro::Task<> a, QCoro::Task<> b, bool *done) -> QCoro::Task<> {
    co_await std::move(a);
    co_await std::move(b);
    *done = true;
  }(std::move(first), std::move(second), &closed);
  // processUntil returns false when its time runs out, so the expected result here is 200
  // milliseconds without either close finishing.
  EXPECT_FALSE(testing::processUntil([&] { return closed; }, std::chrono::milliseconds(200)))
      << "close waits for the save";
  rig_.fileSystem().releaseWrites();
  // The released save still finishes its task, but without a profile, since the controller was
  // closed meanwhile.
  EXPECT_FALSE(waitForTask(std::move(saving)).has_value());
  waitForTask(std::move(closing));
  EXPECT_TRUE(closed);
  EXPECT_EQ(notifications, before) << "nothing is published after close";
  EXPECT_FALSE(controller->beginEditing());
  EXPECT_FALSE(controller->setSensitivityPercent(20));
  EXPECT_FALSE(waitForTask(controller->reset()).has_value());
  // Loading after close still completes, so a caller awaiting it does not hang, but it publishes
  // nothing.
  waitForTask(controller->load());
  EXPECT_EQ(notifications, before);

  // Dispose closes without waiting and drops the listeners.
  auto disposed = rig_.makeController();
  int heard = 0;
  QObject::connect(disposed.get(), &CameraMotionSettingsController::stateChanged, [&] { ++heard; });
  disposed->dispose();
  EXPECT_TRUE(disposed->isClosed());
  EXPECT_FALSE(disposed->canReset());
  waitForTask(disposed->close());
  waitForTask(disposed->ensureLoaded());
  EXPECT_EQ(heard, 0);
  // The single call came from editing(). Neither the load after close nor ensureLoaded after
  // dispose reached the loader.
  EXPECT_EQ(rig_.loaderCalls, 1) << "only the first controller loaded";
}

}  // namespace
}  // namespace qf
