/*
 * Turns the motion-detection preferences into a nested JSON document and back. Encoding walks both
 * profiles with their zones, points and schedule windows. Decoding checks the exact keys of each
 * object before reading its fields and builds the inner records before the outer ones. The first
 * refusal throws and ends the decoding, so the caller gets complete preferences or an exception.
 */
#include "storage/preferences/motion_detection_preferences_document.h"

#include "core/json_fields.h"
#include "domain/motion/motion_detection_failure.h"

namespace qf {
namespace {

// One shared instance, built on first use, is handed to the field helpers as the exception for a
// malformed document. A throw statement copies it, so the shared object itself stays unchanged.
const MotionDetectionPreferencesException &motionDocumentCorrupt() {
  static const MotionDetectionPreferencesException corrupt(MotionDetectionPreferencesFailure::storeCorrupt);
  return corrupt;
}

[[noreturn]] void refuseMotionDocumentValue() {
  throw MotionDetectionPreferencesException(MotionDetectionPreferencesFailure::invalidInput);
}

// A field that cannot be read as an integer counts as storeCorrupt, while an integer outside the
// wide range is invalidInput. Negative numbers down to -1,000,000 pass, so the tighter limits are
// up to the callers and the record constructors.
int motionDocumentInteger(const Json &object, std::string_view key) {
  const qint64 value = requireField<qint64>(object, key, motionDocumentCorrupt());
  // Every stored integer is small; a value beyond int is refused by its record, never truncated.
  if (value < -1'000'000 || value > 1'000'000) refuseMotionDocumentValue();
  // The range check above makes this narrowing exact; 3,000,000,000 would not fit a 32-bit int and
  // has already been refused.
  return static_cast<int>(value);
}

// Builds the parts first and moves them into the profile object last. Every key written here must
// appear in the key list of the matching decode function, or the document could not be read back.
Json encodeMotionProfile(const MotionDetectionProfile &profile) {
  Json zones = Json::array();
  for (const auto &zone : profile.zones()) {
    Json vertices = Json::array();
    for (const auto &point : zone.vertices()) {
      Json object = Json::object();
      object["x"] = point.x;
      object["y"] = point.y;
      vertices.push_back(std::move(object));
    }
    Json object = Json::object();
    object["id"] = zone.id().toStdString();
    object["displayName"] = zone.displayName().toStdString();
    object["vertices"] = std::move(vertices);
    zones.push_back(std::move(object));
  }
  const auto &schedule = profile.schedule();
  Json windows = Json::array();
  for (const auto &window : schedule.windowList()) {
    Json object = Json::object();
    object["startWeekday"] = window.startWeekday();
    object["startMinuteOfDay"] = window.startMinuteOfDay();
    object["endMinuteOfDay"] = window.endMinuteOfDay();
    windows.push_back(std::move(object));
  }
  Json scheduleObject = Json::object();
  // The mode is derived from the window list and not taken from the schedule. A schedule without
  // windows is written as "always", and the decoder accepts "always" only with an empty list.
  scheduleObject["mode"] = schedule.windowList().empty() ? "always" : "custom";
  // These two words are the only clock names that decodeMotionSchedule accepts.
  scheduleObject["clock"] = schedule.clock() == MotionScheduleClock::utc ? "utc" : "local";
  scheduleObject["windows"] = std::move(windows);

  Json object = Json::object();
  object["sensitivityPercent"] = profile.sensitivityPercent();
  object["changedAreaPercent"] = profile.changedAreaPercent();
  object["consecutiveHits"] = profile.consecutiveHits();
  object["cooldownSeconds"] = profile.cooldownSeconds();
  object["zones"] = std::move(zones);
  object["schedule"] = std::move(scheduleObject);
  return object;
}

// Coordinates run from 0 to 10000 with both ends included, so 10000 passes and 10001 throws
// invalidInput before a point is built.
MotionDetectionProfilePoint decodeMotionPoint(const Json &object) {
  requireExactKeys(object, {"x", "y"}, motionDocumentCorrupt());
  const int x = motionDocumentInteger(object, "x");
  const int y = motionDocumentInteger(object, "y");
  if (x < 0 || x > 10000 || y < 0 || y > 10000) refuseMotionDocumentValue();
  return MotionDetectionProfilePoint(x, y);
}

// Sets no limit of its own on the texts or the number of vertices; the zone's constructor receives
// them as stored. One bad vertex refuses the whole zone.
MotionDetectionProfileZone decodeMotionZone(const Json &object) {
  requireExactKeys(object, {"id", "displayName", "vertices"}, motionDocumentCorrupt());
  QString id = requireField<QString>(object, "id", motionDocumentCorrupt());
  QString displayName = requireField<QString>(object, "displayName", motionDocumentCorrupt());
  const Json &vertices = requireField<JsonArray>(object, "vertices", motionDocumentCorrupt());
  std::vector<MotionDetectionProfilePoint> points;
  for (const auto &vertex : vertices) points.push_back(decodeMotionPoint(vertex));
  return MotionDetectionProfileZone(std::move(id), std::move(displayName), std::move(points));
}

MotionScheduleWindow decodeMotionWindow(const Json &object) {
  requireExactKeys(object, {"startWeekday", "startMinuteOfDay", "endMinuteOfDay"}, motionDocumentCorrupt());
  const int weekday = motionDocumentInteger(object, "startWeekday");
  const int start = motionDocumentInteger(object, "startMinuteOfDay");
  const int end = motionDocumentInteger(object, "endMinuteOfDay");
  // The constructor checks how the three numbers fit together with its own rules. Its
  // MotionArgumentError is turned into invalidInput, so callers of the decoder see the same
  // exception type as for the other refusals.
  try {
    return MotionScheduleWindow(weekday, start, end);
  } catch (const MotionArgumentError &) {
    // This call never returns, which is why no return statement follows the catch.
    refuseMotionDocumentValue();
  }
}

MotionDetectionSchedulePreferences decodeMotionSchedule(const Json &object) {
  requireExactKeys(object, {"mode", "clock", "windows"}, motionDocumentCorrupt());
  const QString mode = requireField<QString>(object, "mode", motionDocumentCorrupt());
  const QString clockText = requireField<QString>(object, "clock", motionDocumentCorrupt());
  const Json &windowArray = requireField<JsonArray>(object, "windows", motionDocumentCorrupt());
  MotionScheduleClock clock;
  // The comparison is exact and case-sensitive: "UTC" is refused as storeCorrupt.
  if (clockText == QLatin1String("local")) {
    clock = MotionScheduleClock::local;
  } else if (clockText == QLatin1String("utc")) {
    clock = MotionScheduleClock::utc;
  } else {
    throw motionDocumentCorrupt();
  }
  std::vector<MotionScheduleWindow> windows;
  // The windows are decoded before the mode is judged, so a bad window is reported as invalidInput
  // even if the mode is unknown too.
  for (const auto &window : windowArray) windows.push_back(decodeMotionWindow(window));
  // "always" together with a window matches neither branch and ends in storeCorrupt, just like an
  // unknown mode.
  if (mode == QLatin1String("always") && windows.empty()) return MotionDetectionSchedulePreferences::always(clock);
  if (mode == QLatin1String("custom")) return MotionDetectionSchedulePreferences::windows(clock, std::move(windows));
  throw motionDocumentCorrupt();
}

}  // namespace

MotionDetectionProfile decodeMotionDetectionProfile(const Json &object) {
  requireExactKeys(
      object, {"sensitivityPercent", "changedAreaPercent", "consecutiveHits", "cooldownSeconds", "zones", "schedule"},
      motionDocumentCorrupt());
  MotionDetectionProfileFields fields;
  fields.sensitivityPercent = motionDocumentInteger(object, "sensitivityPercent");
  fields.changedAreaPercent = motionDocumentInteger(object, "changedAreaPercent");
  fields.consecutiveHits = motionDocumentInteger(object, "consecutiveHits");
  fields.cooldownSeconds = motionDocumentInteger(object, "cooldownSeconds");
  // Only 0 is raised; a negative number goes on to the profile unchanged. Encoding the decoded
  // profile then writes 1.
  if (fields.cooldownSeconds == 0) fields.cooldownSeconds = 1;
  const Json &zones = requireField<JsonArray>(object, "zones", motionDocumentCorrupt());
  // Drops any zones a fresh fields object starts with, so the profile gets exactly the stored
  // ones, and none when the stored list is empty.
  fields.zones.clear();
  for (const auto &zone : zones) fields.zones.push_back(decodeMotionZone(zone));
  fields.schedule = decodeMotionSchedule(requireField<JsonObject>(object, "schedule", motionDocumentCorrupt()));
  return MotionDetectionProfile(std::move(fields));
}

// The version written here must equal the one the decoder tests; changing one alone would make new
// files unreadable.
Json encodeMotionDetectionPreferences(const MotionDetectionPreferences &preferences) {
  Json profiles = Json::object();
  profiles["environment"] = encodeMotionProfile(preferences.environment());
  profiles["user"] = encodeMotionProfile(preferences.user());
  Json document = Json::object();
  document["version"] = 1;
  document["profiles"] = std::move(profiles);
  return document;
}

MotionDetectionPreferences decodeMotionDetectionPreferences(const Json &document) {
  requireExactKeys(document, {"version", "profiles"}, motionDocumentCorrupt());
  // Tested before the profiles are read, so a document of another version is refused as
  // storeCorrupt whatever its profiles contain.
  if (requireField<qint64>(document, "version", motionDocumentCorrupt()) != 1) throw motionDocumentCorrupt();
  const Json &profiles = requireField<JsonObject>(document, "profiles", motionDocumentCorrupt());
  requireExactKeys(profiles, {"environment", "user"}, motionDocumentCorrupt());
  // Both profiles are required. The environment profile is decoded first, so its failure is the
  // one reported when both are bad.
  MotionDetectionProfile environment =
      decodeMotionDetectionProfile(requireField<JsonObject>(profiles, "environment", motionDocumentCorrupt()));
  MotionDetectionProfile user =
      decodeMotionDetectionProfile(requireField<JsonObject>(profiles, "user", motionDocumentCorrupt()));
  return MotionDetectionPreferences(std::move(environment), std::move(user));
}

}  // namespace qf
