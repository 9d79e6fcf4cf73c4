#pragma once
// A camera's granted permissions as the screens name them: "Live view", "Talk" and "Camera control"
// for the wire names "live_view", "talk" and "camera_control", always in that order whatever order
// the server listed them in; a wire name the screens do not know is left out, never drawn raw. Pure;
// any thread.
#include <QStringList>

namespace qf {

QStringList cameraPermissionWords(const QStringList &wireNames);

}  // namespace qf
