#pragma once
// The icons of the durable live view: one per meaning the authorization surface shows (waiting,
// authorizing, syncing, unlocked, offline, cancelled, removing, removed, camera not ready, replaced, revoked,
// rejected, other failure) and the permission rows' check and block marks, each drawn from the icon
// font. UI thread only.
#include "presentation/common/icon_source.h"

namespace qf {

enum class DurableLiveIcon {
  hourglass,
  verifiedShield,
  sync,
  lockOpen,
  cloudOff,
  cancel,
  deleteMark,
  deleteSweep,
  videoCameraOff,
  priority,
  lock,
  badShield,
  error,
  check,
  block,
};

IconName durableLiveIconName(DurableLiveIcon icon);

}  // namespace qf
