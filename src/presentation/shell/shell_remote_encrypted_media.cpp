/*
 * Account state changes and explicit scoping requests both end in handleAccountChanged(), which
 * compares the view's Space id and authorisation version with the stored scope and starts a
 * configure or a disconnect only as needed. The running binding is kept as a shared operation, so
 * scopeToCurrentView() can wait for it. Work on the controller goes through a local shared
 * reference, because dispose() empties the member.
 */
#include "presentation/shell/shell_remote_encrypted_media.h"

#include "core/async/shared_operation.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"

namespace qf {

namespace {

// The controller reports its own outcomes in its state.
void startQuietly(std::function<QCoro::Task<>()> start) { (void)SharedOperation<>::start(std::move(start)); }

}  // namespace

ShellRemoteEncryptedMedia::ShellRemoteEncryptedMedia(std::shared_ptr<RemoteEncryptedEventMediaController> controller,
                                                     ShellAccountSnapshot *account, QObject *parent)
    : QObject(parent), controller_(std::move(controller)), account_(account) {
  if (!controller_) return;
  if (account_) {
    connect(account_, &ShellAccountSnapshot::stateChanged, this, &ShellRemoteEncryptedMedia::handleAccountChanged);
  }
  // The account may already hold a view, and no signal would announce it; without an account this
  // call disconnects the controller.
  handleAccountChanged();
}

ShellRemoteEncryptedMedia::~ShellRemoteEncryptedMedia() { dispose(); }

void ShellRemoteEncryptedMedia::setForeground(bool foreground) {
  if (disposed_ || !controller_) return;
  if (foreground) {
    controller_->startForeground();
    return;
  }
  std::shared_ptr<RemoteEncryptedEventMediaController> controller = controller_;
  startQuietly([controller] { return controller->stopForeground(); });
}

QCoro::Task<> ShellRemoteEncryptedMedia::scopeToCurrentView() {
  handleAccountChanged();
  if (!configuring_) co_return;
  // Waits on a copy, since an account change during the wait can replace or reset the member. With
  // an unchanged scope this is the binding started earlier.
  const SharedOperation<> configuring = *configuring_;
  co_await configuring.result();
}

QCoro::Task<> ShellRemoteEncryptedMedia::refresh() {
  if (disposed_ || !controller_) co_return;
  std::shared_ptr<RemoteEncryptedEventMediaController> controller = controller_;
  co_await controller->refresh();
}

void ShellRemoteEncryptedMedia::noticeAlertedClips(const QStringList &assetIds) {
  if (disposed_ || !controller_ || !scope_) return;
  QSet<QString> listed;
  for (const auto &clip : controller_->state().clips) listed.insert(clip->assetId());
  bool unlisted = false;
  for (const QString &assetId : assetIds) {
    if (listed.contains(assetId) || alertedClips_.contains(assetId)) continue;
    // Remembered before the reload ends: if the list holds A and alerts name A and B, B causes one
    // reload, and naming B again causes none until the scope changes.
    alertedClips_.insert(assetId);
    unlisted = true;
  }
  if (!unlisted) return;
  std::shared_ptr<RemoteEncryptedEventMediaController> controller = controller_;
  startQuietly([controller] { return controller->refresh(); });
}

void ShellRemoteEncryptedMedia::handleAccountChanged() {
  if (disposed_ || !controller_) return;
  std::shared_ptr<RemoteEncryptedEventMediaController> controller = controller_;
  if (!account_ || !account_->hasView() || account_->spaceId().isEmpty()) {
    scope_.reset();
    alertedClips_.clear();
    configuring_ = SharedOperation<>::start([controller] { return controller->disconnect(); });
    return;
  }
  const QString spaceId = account_->spaceId();
  const QString version = account_->authorizationVersion();
  if (scope_ && scope_->spaceId == spaceId && scope_->version == version) return;
  // Same Space with a changed authorisation: reload even though the Space is unchanged.
  const bool force = scope_ && scope_->spaceId == spaceId;
  // Replaced only after force is computed from the old scope: S1/v1 to S1/v2 forces a reload, S1
  // to S2 does not.
  scope_ = Scope{spaceId, version};
  alertedClips_.clear();
  configuring_ =
      SharedOperation<>::start([controller, spaceId, force] { return controller->configure(spaceId, force); });
}

void ShellRemoteEncryptedMedia::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (!controller_) return;
  disconnect(controller_.get(), nullptr, this, nullptr);
  controller_.reset();
}

}  // namespace qf
