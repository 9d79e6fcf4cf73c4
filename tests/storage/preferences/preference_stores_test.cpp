// The retention and motion-detection preference stores over a real media root: exact documents,
// bounds, corrupt files, per-lens saves and the retention coordinator's nesting rule.
#include "core/async/next_signal.h"
#include "storage/filesystem/io_media_library_file_system.h"
#include "storage/preferences/media_retention_preferences_store.h"
#include "storage/preferences/motion_detection_preferences_document.h"
#include "storage/preferences/motion_detection_preferences_store.h"

#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

namespace qf {
namespace {

// Exercises two typed stores that share one file system and one temporary directory, each with its
// own JSON file. Tests either go through a store and inspect the raw bytes, or plant raw bytes and
// look at what the store makes of them. The retention tests also cover how operations take turns,
// including a save made from inside another operation. The motion tests derive their input from a
// single default document by swapping one piece of text, so each case differs from a valid file in
// one place. The two helpers declared here yield a task's failure code, or nothing when the task
// succeeds.
constexpr auto retentionFailureOf = testing::failureOf<MediaRetentionPreferencesException>;
constexpr auto motionStoreFailureOf = testing::failureOf<MotionDetectionPreferencesException>;

class PreferenceStoresTest : public ::testing::Test {
 protected:
  PreferenceStoresTest() : fileSystem_(root_.path()), retention_(&fileSystem_), motion_(&fileSystem_) {}

  // The name is relative to the temporary root, which is also the root of the stores' file system.
  void writeRaw(const char *name, const QByteArray &bytes) {
    QFile out(root_.filePath(QString::fromUtf8(name)));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
  }
  QByteArray readRaw(const char *name) const {
    QFile in(root_.filePath(QString::fromUtf8(name)));
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
  }
  bool exists(const char *name) const { return QFile::exists(root_.filePath(QString::fromUtf8(name))); }

  // Construction follows this order: the directory, the file system over it, then the stores that
  // are given a pointer to that file system.
  QTemporaryDir root_;
  IoMediaLibraryFileSystem fileSystem_;
  MediaRetentionPreferencesStore retention_;
  MotionDetectionPreferencesStore motion_;
};

TEST_F(PreferenceStoresTest, RetentionDefaultsBoundsAndDocument) {
  const MediaRetentionPreferences defaults = waitForTask(retention_.load());
  EXPECT_EQ(defaults, (MediaRetentionPreferences{false, 30, 500, 5'368'709'120}));
  // 87 bytes is the length of the document spelled out at the end of this test.
  EXPECT_EQ(writeCanonicalJson(encodeMediaRetentionPreferences(defaults)).size(), 87u);

  struct Case {
    const char *label;
    MediaRetentionPreferences value;
    bool accepted;
  };
  // Each value starts from the defaults, so changes do not pile up from case to case, and {}
  // leaves a field alone. Together the rows pin the limits: items up to 4999, bytes from 1'048'576
  // and days from 1 to 3650, with the first value beyond a limit refused.
  const std::vector<Case> cases = {
      {"4999 items", defaults.copyWith(true, {}, 4999, {}), true},
      {"5000 items", defaults.copyWith({}, {}, 5000, {}), false},
      {"1 MiB - 1", defaults.copyWith({}, {}, {}, 1'048'575), false},
      {"1 MiB", defaults.copyWith({}, {}, {}, 1'048'576), true},
      {"1 TiB", defaults.copyWith({}, {}, {}, 1'099'511'627'776), true},
      {"3650 days", defaults.copyWith({}, 3650, {}, {}), true},
      {"3651 days", defaults.copyWith({}, 3651, {}, {}), false},
      {"0 days", defaults.copyWith({}, 0, {}, {}), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // The file carries over between cases. A refused save must leave what the last accepted one
    // wrote, so the bytes are taken before the attempt.
    const QByteArray before = readRaw("retention_preferences.json");
    const auto failure = retentionFailureOf(retention_.save(c.value));
    if (c.accepted) {
      EXPECT_FALSE(failure.has_value());
      EXPECT_EQ(waitForTask(retention_.load()), c.value);
    } else {
      EXPECT_EQ(failure, MediaRetentionPreferencesFailure::invalidInput);
      EXPECT_EQ(readRaw("retention_preferences.json"), before);
    }
  }
  ASSERT_NO_THROW(waitForTask(retention_.save(defaults)));
  // Compares bytes, so key order and the lack of whitespace are part of the check.
  EXPECT_EQ(readRaw("retention_preferences.json"),
            QByteArray(R"({"version":1,"enabled":false,"maxAgeDays":30,"maxItems":500,"maxTotalBytes":5368709120})"));
}

TEST_F(PreferenceStoresTest, RetentionCorruptFiles) {
  // The first five are readable JSON, each with one thing wrong: a real number as version, text as
  // version, an extra key, an item count above 4999, and a number where a boolean belongs. The
  // last is 1025 blanks, which hold no JSON value.
  const std::vector<QByteArray> corrupt = {
      R"({"version":1.0,"enabled":false,"maxAgeDays":30,"maxItems":500,"maxTotalBytes":5368709120})",
      R"({"version":"2","enabled":false,"maxAgeDays":30,"maxItems":500,"maxTotalBytes":5368709120})",
      R"({"version":1,"enabled":false,"maxAgeDays":30,"maxItems":500,"maxTotalBytes":5368709120,"x":1})",
      R"({"version":1,"enabled":false,"maxAgeDays":30,"maxItems":5000,"maxTotalBytes":5368709120})",
      R"({"version":1,"enabled":0,"maxAgeDays":30,"maxItems":500,"maxTotalBytes":5368709120})",
      QByteArray(1025, ' '),
  };
  for (const auto &bytes : corrupt) {
    SCOPED_TRACE(bytes.left(60).toStdString());
    writeRaw("retention_preferences.json", bytes);
    EXPECT_EQ(retentionFailureOf(retention_.load()), MediaRetentionPreferencesFailure::storeCorrupt);
    // The value being saved is valid; it is the unreadable file already on disk that blocks the
    // save.
    EXPECT_EQ(retentionFailureOf(retention_.save(MediaRetentionPreferences{})),
              MediaRetentionPreferencesFailure::storeCorrupt);
  }
  EXPECT_EQ(waitForTask(retention_.reset()), MediaRetentionPreferences{});
  EXPECT_FALSE(exists("retention_preferences.json"));
}

TEST_F(PreferenceStoresTest, RetentionCoordinatorRunsNestedCallsAtOnceAndOuterCallsInTurn) {
  using Context = MediaRetentionOperationCoordinator::Context;
  std::vector<std::string> order;
  // The context handed to the operation marks calls made on its behalf. Passing it to save() is
  // what lets that save run inside this turn.
  auto first = retention_.serializePolicyChange<int>([this, &order](Context context) -> QCoro::Task<int> {
    order.push_back("first begins");
    // Inside a coordinated operation a save must not wait for the operation that made it.
    auto saving = retention_.save(MediaRetentionPreferences{}.copyWith(true, {}, {}, {}), &context);
    // If the save queued like an outer call, this await would hang: the operation would be waiting
    // for its own end.
    co_await std::move(saving);
    // The application object is not destroyed during the test, so this only pauses for 30 ms with
    // the event loop running. That gives the second operation time to start early if turns were
    // not kept.
    auto waiting = nextSignal(QCoreApplication::instance(), &QObject::destroyed, std::chrono::milliseconds(30));
    (void)co_await std::move(waiting);
    order.push_back("first ends");
    co_return 1;
  });
  // Requested before the first is awaited, so the two really do compete for a turn.
  auto second = retention_.serializePolicyChange<int>([&order](Context) -> QCoro::Task<int> {
    order.push_back("second");
    co_return 2;
  });
  EXPECT_EQ(waitForTask(std::move(first)), 1);
  EXPECT_EQ(waitForTask(std::move(second)), 2);
  EXPECT_EQ(order, (std::vector<std::string>{"first begins", "first ends", "second"}));
  // The default is disabled, so true can only come from the nested save.
  EXPECT_TRUE(waitForTask(retention_.load()).enabled);
}

// The exact bytes of the defaults. The adjacent literals join into one line without whitespace.
// The two profiles have equal contents and "environment" comes before "user", which decides where
// motionDocumentWith makes its change.
const char *kDefaultMotionDocument =
    R"({"version":1,"profiles":{"environment":{"sensitivityPercent":65,"changedAreaPercent":5,"consecutiveHits":2,)"
    R"("cooldownSeconds":30,"zones":[{"id":"full-frame","displayName":"Full frame","vertices":[{"x":0,"y":0},)"
    R"({"x":10000,"y":0},{"x":10000,"y":10000},{"x":0,"y":10000}]}],"schedule":{"mode":"always","clock":"local",)"
    R"("windows":[]}},"user":{"sensitivityPercent":65,"changedAreaPercent":5,"consecutiveHits":2,)"
    R"("cooldownSeconds":30,"zones":[{"id":"full-frame","displayName":"Full frame","vertices":[{"x":0,"y":0},)"
    R"({"x":10000,"y":0},{"x":10000,"y":10000},{"x":0,"y":10000}]}],"schedule":{"mode":"always","clock":"local",)"
    R"("windows":[]}}}})";

// Changes the first match only. For text found in both profiles that is the one in "environment":
// swapping cooldown 30 for 0 gives 0 there and leaves 30 in "user".
QByteArray motionDocumentWith(const std::string &from, const std::string &to) {
  std::string text = kDefaultMotionDocument;
  const auto at = text.find(from);
  // Without this a mistyped pattern would return the valid default document and the case would not
  // test what its label says.
  if (at == std::string::npos) throw std::logic_error("no such text in the default document");
  text.replace(at, from.size(), to);
  return QByteArray::fromStdString(text);
}

TEST_F(PreferenceStoresTest, MotionDefaultsAndTheExactDocument) {
  EXPECT_EQ(waitForTask(motion_.load()), MotionDetectionPreferences::defaults());
  EXPECT_EQ(writeCanonicalJson(encodeMotionDetectionPreferences(MotionDetectionPreferences::defaults())),
            std::string(kDefaultMotionDocument));
  // Fields not named here keep their defaults. The accented letter checks that text beyond ASCII
  // survives the file. The first window runs from minute 1320 (22:00) to 360 (06:00) and so
  // crosses midnight; the second, 0 to 1440, covers a whole day.
  const auto custom = MotionDetectionProfile::defaults().copyWith(
      {.sensitivityPercent = 80,
       .zones = std::vector<MotionDetectionProfileZone>{MotionDetectionProfileZone(
           QStringLiteral("porch"), QStringLiteral("Porch \u00e9"), {{0, 5000}, {10000, 5000}, {5000, 10000}})},
       .schedule = MotionDetectionSchedulePreferences::windows(
           MotionScheduleClock::utc, {MotionScheduleWindow(7, 1320, 360), MotionScheduleWindow(1, 0, 1440)})});
  // The result holds both lenses, not just the one saved, so it can be compared with a full load.
  const auto saved = waitForTask(motion_.saveProfile(MotionDetectionLens::environment, custom));
  EXPECT_EQ(saved.environment(), custom);
  EXPECT_EQ(waitForTask(motion_.load()), saved);
  // Decodes the raw bytes apart from the store, which shows that the file itself holds the saved
  // state.
  EXPECT_EQ(decodeMotionDetectionPreferences(*parseStrictJson(readRaw("motion_detection_profiles.json"))), saved);
}

TEST_F(PreferenceStoresTest, MotionCorruptAndAcceptedDocuments) {
  struct Case {
    const char *label;
    QByteArray document;
    bool corrupt;
  };
  // Some rows show rules that work in pairs. "always" must have no windows, while "custom" needs
  // one. A window may end at a smaller minute than it starts, as 1320 to 360 does, but not at the
  // same one. Coordinates are whole numbers from 0 to 10000, and clock names are case-sensitive.
  // The huge integer 4294967298 is 2^32 + 2: cut to 32 bits it would become 2, the default, so it
  // must be refused before any narrowing.
  const std::vector<Case> cases = {
      {"version 2", motionDocumentWith(R"("version":1)", R"("version":2)"), true},
      {"version 1.0", motionDocumentWith(R"("version":1)", R"("version":1.0)"), true},
      {"extra profile key", motionDocumentWith(R"("sensitivityPercent":65,)", R"("sensitivityPercent":65,"x":1,)"),
       true},
      {"third profile", motionDocumentWith(R"("profiles":{)", R"("profiles":{"other":{},)"), true},
      {"always with a window",
       motionDocumentWith(
           R"("mode":"always","clock":"local","windows":[])",
           R"("mode":"always","clock":"local","windows":[{"startWeekday":1,"startMinuteOfDay":0,"endMinuteOfDay":60}])"),
       true},
      {"custom without windows", motionDocumentWith(R"("mode":"always")", R"("mode":"custom")"), true},
      {"clock UTC", motionDocumentWith(R"("clock":"local")", R"("clock":"UTC")"), true},
      {"mode never", motionDocumentWith(R"("mode":"always")", R"("mode":"never")"), true},
      {"x 10001", motionDocumentWith(R"({"x":10000,"y":0})", R"({"x":10001,"y":0})"), true},
      {"x -1", motionDocumentWith(R"({"x":0,"y":0})", R"({"x":-1,"y":0})"), true},
      {"x as real", motionDocumentWith(R"({"x":0,"y":0})", R"({"x":0.0,"y":0})"), true},
      {"window end equal to start",
       motionDocumentWith(
           R"("mode":"always","clock":"local","windows":[])",
           R"("mode":"custom","clock":"local","windows":[{"startWeekday":1,"startMinuteOfDay":60,"endMinuteOfDay":60}])"),
       true},
      {"display name with trailing space", motionDocumentWith(R"("Full frame")", R"("Full frame ")"), true},
      {"huge integer", motionDocumentWith(R"("consecutiveHits":2)", R"("consecutiveHits":4294967298)"), true},
      {"x 10000 and 0 accepted", QByteArray(kDefaultMotionDocument), false},
      {"custom window accepted",
       motionDocumentWith(
           R"("mode":"always","clock":"local","windows":[])",
           R"("mode":"custom","clock":"utc","windows":[{"startWeekday":7,"startMinuteOfDay":1320,"endMinuteOfDay":360}])"),
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    writeRaw("motion_detection_profiles.json", c.document);
    const auto failure = motionStoreFailureOf(motion_.load());
    if (c.corrupt) {
      EXPECT_EQ(failure, MotionDetectionPreferencesFailure::storeCorrupt);
      // None of the corrupt rows touches the "user" profile, yet saving that lens is refused: the
      // document is accepted or rejected as a whole.
      EXPECT_EQ(
          motionStoreFailureOf(motion_.saveProfile(MotionDetectionLens::user, MotionDetectionProfile::defaults())),
          MotionDetectionPreferencesFailure::storeCorrupt);
      EXPECT_EQ(readRaw("motion_detection_profiles.json"), c.document);
    } else {
      EXPECT_FALSE(failure.has_value());
    }
  }
  // The last row leaves a valid custom schedule on disk, so getting the defaults back shows that
  // reset discards good files too.
  EXPECT_EQ(waitForTask(motion_.reset()), MotionDetectionPreferences::defaults());
  EXPECT_FALSE(exists("motion_detection_profiles.json"));
}

TEST_F(PreferenceStoresTest, MotionZeroCooldownReadsAsOneAndSavesKeepTheOtherLens) {
  // Only the environment lens gets the zero; user keeps 30.
  writeRaw("motion_detection_profiles.json", motionDocumentWith(R"("cooldownSeconds":30)", R"("cooldownSeconds":0)"));
  const auto loaded = waitForTask(motion_.load());
  // Zero is raised to 1 on reading and does not count as corrupt.
  EXPECT_EQ(loaded.environment().cooldownSeconds(), 1);
  EXPECT_EQ(loaded.user().cooldownSeconds(), 30);

  const auto userProfile = MotionDetectionProfile::defaults().copyWith({.consecutiveHits = 5});
  // Both saves are made before either is awaited. Each names one lens, so the second has to build
  // on the document the first wrote; starting from an older copy would undo the user change.
  auto first = motion_.saveProfile(MotionDetectionLens::user, userProfile);
  auto second =
      motion_.saveProfile(MotionDetectionLens::environment, loaded.environment().copyWith({.cooldownSeconds = 9}));
  (void)waitForTask(std::move(first));
  const auto saved = waitForTask(std::move(second));
  EXPECT_EQ(saved.user(), userProfile) << "saves for the two lenses both survive";
  EXPECT_EQ(saved.environment().cooldownSeconds(), 9);

  (void)waitForTask(motion_.saveProfile(MotionDetectionLens::user, userProfile.copyWith({.consecutiveHits = 6})));
  // The last save was for the user lens, so the 9 on disk had to be carried over from the file.
  EXPECT_TRUE(readRaw("motion_detection_profiles.json").contains(R"("cooldownSeconds":9)"));
  EXPECT_EQ(waitForTask(motion_.load()).environment(), saved.environment());
}

// The save names the user lens while the stored zero belongs to environment, so the 1 comes from
// encoding again what was read, not from the new profile.
TEST_F(PreferenceStoresTest, MotionStoredZeroCooldownIsWrittenBackAsOne) {
  writeRaw("motion_detection_profiles.json", motionDocumentWith(R"("cooldownSeconds":30)", R"("cooldownSeconds":0)"));
  (void)waitForTask(motion_.saveProfile(MotionDetectionLens::user, MotionDetectionProfile::defaults()));
  const QByteArray written = readRaw("motion_detection_profiles.json");
  // The comma after the 1 matters: without it, 10 or 15 would match as well.
  EXPECT_TRUE(written.contains(R"("cooldownSeconds":1,)"));
  EXPECT_FALSE(written.contains(R"("cooldownSeconds":0)"));
}

}  // namespace
}  // namespace qf
