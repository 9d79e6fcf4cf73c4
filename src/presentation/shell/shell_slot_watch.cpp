#include "presentation/shell/shell_slot_watch.h"

#include "presentation/shell/shell_ports.h"

namespace qf {

std::vector<AccountSpaceCameraView> ShellSlotWatch::takeFreed(const ShellAccountSnapshot &account, Micros now) {
  std::vector<AccountSpaceCameraView> freed;
  const QSet<QString> watched = ids_;
  for (const QString &id : watched) {
    const std::optional<AccountSpaceCameraView> camera = account.hasView() ? account.camera(id) : std::nullopt;
    if (!camera) {
      ids_.remove(id);
      continue;
    }
    const bool free = camera->availableViewerSlots > 0 && camera->readiness == AccountSpaceCameraReadiness::ready &&
                      camera->readyLeaseRemainingAt(now) > Micros(0);
    if (!free) continue;
    ids_.remove(id);
    freed.push_back(*camera);
  }
  return freed;
}

}  // namespace qf
