#pragma once
// The Linux camera health probe: battery from UPower and network links from NetworkManager, both
// on the given system bus. Where a service is absent its reading is unavailable. UI thread only.
#include "media/health/camera_health.h"

#include <QDBusConnection>

#include <memory>

namespace qf {

std::unique_ptr<CameraHealthProbe> createLinuxCameraHealthProbe(
    QDBusConnection systemBus = QDBusConnection::systemBus());

}  // namespace qf
