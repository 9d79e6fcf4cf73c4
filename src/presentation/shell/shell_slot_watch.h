#pragma once
// The full Space cameras a person chose to wait for: each leaves the watch once an account view shows a
// free viewer slot of it (and is then announced by the shell), or once the view no longer lists it. UI
// thread only.
#include "core/monotonic_clock.h"
#include "domain/account/account_space_camera_view.h"

#include <QSet>
#include <QString>

#include <vector>

namespace qf {

class ShellAccountSnapshot;

class ShellSlotWatch {
 public:
  void watch(const QString &cameraId) { ids_.insert(cameraId); }
  bool empty() const { return ids_.isEmpty(); }
  // The watched cameras that are ready with a free slot at `now`; they leave the watch, as do those the
  // account view no longer lists.
  std::vector<AccountSpaceCameraView> takeFreed(const ShellAccountSnapshot &account, Micros now);

 private:
  QSet<QString> ids_;
};

}  // namespace qf
