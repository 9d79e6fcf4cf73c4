/*
 * Connects shells to one shared saved media library controller and gives each shell its own alert
 * feed and cloud clip controller. addToShell only installs callbacks; the first host a shell asks
 * for starts the library load, and openLibraryNow then fills every waiting host or offers a retry
 * on it. Controllers handed to shells carry a deleter that starts an asynchronous close and
 * records it in alertCloses_. For teardown, shells release their controllers and dispose() runs
 * before settled() is awaited, because settled() sees only the closes recorded by then.
 */
#include "app/application/events_flows.h"

#include "app/application/quillfence_app_runtime.h"
#include "app/services/quillfence_services_alerts.h"
#include "app/services/quillfence_services_media.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/events/local_media_library_controller.h"
#include "presentation/events/saved_media_library_host.h"
#include "presentation/events/saved_media_viewer_screen.h"
#include "presentation/shell/adaptive_shell.h"
#include "presentation/shell/shell_ports.h"

namespace qf {

namespace {

// A released feed finishes its poll and its read-position save before it goes, so that nothing of it
// still runs when the root it reads through is disposed.
QCoro::Task<> closeAlertsThenDelete(ForegroundMotionAlertController *controller) {
  // A failed close must still reach the delete: the shared_ptr that owned the controller has
  // already let go, so this coroutine is its last owner.
  try {
    co_await controller->close();
  } catch (...) {
  }
  delete controller;
}

QCoro::Task<> closeClipsThenDelete(RemoteEncryptedEventMediaController *controller) {
  try {
    co_await controller->close();
  } catch (...) {
  }
  delete controller;
}

}  // namespace

QuillfenceEventsFlows::QuillfenceEventsFlows(QuillfenceAppRuntime &runtime, QObject *parent)
    : QObject(parent), runtime_(runtime) {}

QuillfenceEventsFlows::~QuillfenceEventsFlows() { dispose(); }

// The shell may keep these callbacks longer than the flows live, so they hold a QPointer and
// return null once the flows have gone.
void QuillfenceEventsFlows::addToShell(AdaptiveShellServices &shell, QPointer<ProtectedNavigator> navigator) {
  account_ = shell.account;
  if (account_) {
    connect(account_, &ShellAccountSnapshot::stateChanged, this, [this] {
      const QMap<QString, QString> names = cameraNames();
      for (const Host &entry : std::as_const(hosts_)) {
        if (entry.host) entry.host->setCameraNames(names);
      }
    });
  }
  QPointer<QuillfenceEventsFlows> self = this;
  shell.flows.savedMediaSection = [self, navigator]() -> QWidget * {
    return self ? self->buildHost(navigator) : nullptr;
  };
  shell.createForegroundMotionAlerts = [self]() -> std::shared_ptr<ForegroundMotionAlertController> {
    return self ? self->createForegroundAlerts() : nullptr;
  };
  shell.createRemoteEncryptedEventMedia = [self]() -> std::shared_ptr<RemoteEncryptedEventMediaController> {
    return self ? self->createRemoteEncryptedMedia() : nullptr;
  };
}

std::shared_ptr<ForegroundMotionAlertController> QuillfenceEventsFlows::createForegroundAlerts() {
  if (disposed_ || !runtime_.acceptsFlows()) return nullptr;
  std::unique_ptr<ForegroundMotionAlertController> made;
  // Only a services state error becomes null here; any other exception passes on to the shell.
  try {
    made = runtime_.services().motionAlerts().createForegroundMotionAlertController();
  } catch (const QuillfenceServicesStateError &) {
    return nullptr;
  }
  std::shared_ptr<std::vector<SharedOperation<>>> closes = alertCloses_;
  // The deleter captures the list itself rather than the flows, so a feed released after the flows
  // have gone can still record its close.
  return std::shared_ptr<ForegroundMotionAlertController>(
      made.release(), [closes](ForegroundMotionAlertController *controller) {
        // Dropping finished closes at each release keeps the list short: with two settled and one
        // running, it shrinks to one and then grows to two.
        std::erase_if(*closes, [](const SharedOperation<> &close) { return close.isSettled(); });
        closes->push_back(SharedOperation<>::start([controller] { return closeAlertsThenDelete(controller); }));
      });
}

std::shared_ptr<RemoteEncryptedEventMediaController> QuillfenceEventsFlows::createRemoteEncryptedMedia() {
  if (disposed_ || !runtime_.acceptsFlows()) return nullptr;
  std::unique_ptr<RemoteEncryptedEventMediaController> made;
  try {
    made = runtime_.services().motionAlerts().createRemoteEncryptedEventMediaController();
  } catch (const QuillfenceServicesStateError &) {
    return nullptr;
  }
  // The controller, its port and its client are closed before the root they stand on goes.
  std::shared_ptr<std::vector<SharedOperation<>>> closes = alertCloses_;
  return std::shared_ptr<RemoteEncryptedEventMediaController>(
      made.release(), [closes](RemoteEncryptedEventMediaController *controller) {
        std::erase_if(*closes, [](const SharedOperation<> &close) { return close.isSettled(); });
        closes->push_back(SharedOperation<>::start([controller] { return closeClipsThenDelete(controller); }));
      });
}

// Without an account the map is empty, and if an id occurs twice the later camera's name wins.
QMap<QString, QString> QuillfenceEventsFlows::cameraNames() const {
  QMap<QString, QString> names;
  if (!account_) return names;
  for (const AccountSpaceCameraView &camera : account_->cameras()) names.insert(camera.id, camera.name);
  return names;
}

// The host is returned without a parent and hosts_ only observes it, so the shell has to take it
// over. After an earlier failure a new host offers the retry instead of loading by itself.
QWidget *QuillfenceEventsFlows::buildHost(QPointer<ProtectedNavigator> navigator) {
  auto *host = new SavedMediaLibraryHost;
  hosts_.removeIf([](const Host &entry) { return !entry.host; });
  hosts_.append({host, navigator});
  if (controller_) {
    showOnHosts();
  } else if (failed_) {
    QPointer<QuillfenceEventsFlows> self = this;
    host->showFailure([self] {
      if (self) self->openLibrary();
    });
  } else {
    // If a load is already running this returns at once; the new host is in hosts_ by now, so the
    // end of that load reaches it too.
    openLibrary();
  }
  return host;
}

void QuillfenceEventsFlows::openLibrary() {
  // A settled opening_ without a controller means the last load failed, so a retry may replace it,
  // while a running load is never doubled.
  if (disposed_ || controller_ || (opening_ && !opening_->isSettled())) return;
  failed_ = false;
  for (const Host &entry : std::as_const(hosts_)) {
    if (entry.host) entry.host->showLoading();
  }
  opening_ = SharedOperation<>::start([this] { return openLibraryNow(); });
}

QCoro::Task<> QuillfenceEventsFlows::openLibraryNow() {
  QPointer<QuillfenceEventsFlows> self = this;
  LocalMediaLibrary *library = nullptr;
  try {
    // Any failure leaves library null, which the check below turns into the retry state.
    library = co_await runtime_.services().media().loadMediaLibrary();
  } catch (...) {
  }
  // The flows may have been destroyed or disposed during the wait. self is tested first because
  // reading disposed_ needs a living object.
  if (!self || disposed_) co_return;
  if (!library) {
    failed_ = true;
    for (const Host &entry : std::as_const(hosts_)) {
      if (entry.host) {
        entry.host->showFailure([self] {
          if (self) self->openLibrary();
        });
      }
    }
    co_return;
  }
  controller_ = std::make_unique<LocalMediaLibraryController>(*library);
  showOnHosts();
}

void QuillfenceEventsFlows::showOnHosts() {
  const QMap<QString, QString> names = cameraNames();
  QPointer<QuillfenceEventsFlows> self = this;
  for (const Host &entry : std::as_const(hosts_)) {
    // A host that already has its section is left alone, so when a second shell adds a host only
    // that one is filled. Each host keeps its own navigator, which makes the viewer open over the
    // shell where the item was picked.
    if (!entry.host || entry.host->section()) continue;
    entry.host->showSection(controller_.get(), names, [self, navigator = entry.navigator](const QString &itemId) {
      if (self) self->openViewer(navigator, itemId);
    });
  }
}

void QuillfenceEventsFlows::openViewer(QPointer<ProtectedNavigator> navigator, const QString &itemId) {
  if (!navigator || !controller_ || disposed_) return;
  auto *viewer = new SavedMediaViewerScreen(itemId, controller_.get());
  QPointer<SavedMediaViewerScreen> page = viewer;
  // With the viewer as context the connection ends with it, and the QPointers cover a navigator or
  // page that went first.
  connect(viewer, &SavedMediaViewerScreen::finished, viewer, [navigator, page](bool) {
    if (navigator && page) navigator->popPage(page);
  });
  // A page that is already gone never blocks going back; otherwise the viewer decides.
  navigator->push(viewer, [page] { return !page || page->mayGoBack(); });
}

void QuillfenceEventsFlows::refreshSavedMedia() {
  if (controller_ && !disposed_) controller_->requestRefresh();
}

void QuillfenceEventsFlows::dispose() {
  if (disposed_) return;
  // A load still running is not cancelled; it sees this flag when it resumes and builds no
  // controller. The existing controller is disposed but not freed, since hosts and viewers were
  // given its raw pointer.
  disposed_ = true;
  if (controller_) controller_->dispose();
}

QCoro::Task<> QuillfenceEventsFlows::settled() {
  // Iterates over a copy, because a release during a wait erases from and appends to the shared
  // list, which would invalidate the iteration. The flows must stay alive through this loop, as
  // opening_ is read after it.
  const std::vector<SharedOperation<>> closes = *alertCloses_;
  for (const SharedOperation<> &close : closes) {
    // A close that failed has still ended, so its error must not cut short the wait for the
    // others.
    try {
      co_await close.result();
    } catch (...) {
    }
  }
  if (!opening_) co_return;
  const SharedOperation<> opening = *opening_;
  try {
    co_await opening.result();
  } catch (...) {
  }
}

}  // namespace qf
