#pragma once
// The stored form of the motion-detection preferences, version 1: exact key sets in a fixed key
// order, integers only where integers belong, and every record rebuilt through its validating
// constructor. A stored cooldown of 0 seconds reads as 1. Any thread.
#include "core/strict_json.h"
#include "domain/motion/motion_detection_preferences.h"

namespace qf {

Json encodeMotionDetectionPreferences(const MotionDetectionPreferences &preferences);
// Throws MotionDetectionPreferencesException: storeCorrupt for a malformed document, invalidInput
// for a record that refuses its values.
MotionDetectionPreferences decodeMotionDetectionPreferences(const Json &document);
// One profile object alone (the probe and the settings tests read single profiles).
MotionDetectionProfile decodeMotionDetectionProfile(const Json &profile);

}  // namespace qf
