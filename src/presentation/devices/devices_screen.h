#pragma once
// The Devices destination: the heading with "Pair camera", then the protected links stored on this
// installation (pair credentials) with their remaining lifetime and a revoke action behind a
// confirmation. A link is named by its role and the first 10 characters of its pair id; tokens and
// full identifiers are never shown. With an account view the Space cameras' health comes first. The link lifetimes tick
// on the minute, and every second in the last minute. UI thread only.
#include "domain/pairing/pair_credential.h"
#include "presentation/common/screen_work.h"
#include "presentation/devices/camera_health_inventory.h"

#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace qf {

enum class ProtectedLinksPhase { idle, loading, ready, error, disposed };

// What the page shows of the paired device registry.
struct ProtectedLinksState {
  ProtectedLinksPhase phase = ProtectedLinksPhase::idle;
  std::vector<PairCredential> credentials;
  std::optional<QString> errorMessage;
  bool canResetCorruptCredentials = false;
};

struct DevicesScreenInputs {
  // The current Space's cameras; absent without an account.
  std::optional<CameraHealthInventoryView> accountSpace;
  std::function<void()> onRefreshAccountSpace;
  const MonotonicClock *monotonicClock = nullptr;  // the system clock unless given
  ProtectedLinksState links;
  std::function<void()> onPairCamera;
  std::function<void()> onRefreshPairedDevices;
  std::function<void()> onResetCorruptCredentials;
  // Absent until pair revocation is available: the revoke buttons stay disabled.
  std::function<void(const PairCredential &)> onRevokePairedDevice;
  QSet<QString> revokingPairIds;
  UtcClock utcNow = systemUtcNow;
  // Asks the user to confirm a destructive action; tests answer without a dialog.
  std::function<bool(QWidget *parent, const QString &title, const QString &text, const QString &cancel,
                     const QString &confirm, const QString &confirmKey)>
      confirm;
};

// "Camera link 0123456789" from the role and the first 10 characters of the pair id.
QString protectedLinkTitle(const PairCredential &credential);
// "About N min remaining" (whole minutes; past 999 of them the hours or days left), "Expiring" in the
// last minute, else "Expired".
QString protectedLinkLifetimeText(std::chrono::microseconds remaining);
// pair id | device id | role name.
QString pairedCredentialScope(const PairCredential &credential);
// When the shown lifetimes next change, or nothing when every link has expired.
std::optional<std::chrono::microseconds> protectedLinkNextTick(const std::vector<PairCredential> &credentials,
                                                               UtcMicros now);

class DevicesScreen : public QWidget {
  Q_OBJECT

 public:
  explicit DevicesScreen(DevicesScreenInputs inputs, QWidget *parent = nullptr);

  // Rebuilds the links for a new registry state or revocation set.
  void setLinks(ProtectedLinksState links, QSet<QString> revokingPairIds);
  // Rebuilds the Space cameras' part for a new account view (none: the part goes).
  void setAccountSpace(std::optional<CameraHealthInventoryView> accountSpace);
  std::optional<std::chrono::microseconds> scheduledTick() const { return scheduledTick_; }

 private:
  void rebuildLinks();
  void rebuildAccountSpace();
  void scheduleTick();
  QWidget *linkCard(const PairCredential &credential, UtcMicros now);
  void confirmRevoke(const PairCredential &credential);
  void confirmReset();
  // Asks, then runs `onYes` on a yes while this page still stands.
  void askThen(const QString &title, const QString &text, const QString &cancel, const QString &confirm,
               const QString &confirmKey, std::function<void()> onYes);

  DevicesScreenInputs inputs_;
  QWidget *linksBody_;
  QWidget *accountSlot_;
  QWidget *refreshButton_;
  QTimer lifetimeTick_;
  std::optional<std::chrono::microseconds> scheduledTick_;
  ScreenWork work_{this};
};

}  // namespace qf
