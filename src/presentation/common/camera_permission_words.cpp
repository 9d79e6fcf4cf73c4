/*
 * Walks its own table and tests each wire name against the list, so a name listed twice still
 * yields one word.
 */
#include "presentation/common/camera_permission_words.h"

namespace qf {

QStringList cameraPermissionWords(const QStringList &wireNames) {
  static const std::pair<const char *, const char *> kNamed[] = {
      {"live_view", "Live view"}, {"talk", "Talk"}, {"camera_control", "Camera control"}};
  QStringList words;
  for (const auto &[wire, word] : kNamed) {
    if (wireNames.contains(QLatin1String(wire))) words << QString::fromLatin1(word);
  }
  return words;
}

}  // namespace qf
