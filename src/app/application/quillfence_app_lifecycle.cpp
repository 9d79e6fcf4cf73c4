/*
 * Folds Qt's application state and the session monitor's lock and sleep flags into one effective
 * state: both sources lead to update(), which recomputes it and emits changed() when it differs
 * from the last one.
 */
#include "app/application/quillfence_app_lifecycle.h"

#include "platform/session/session_lifecycle_monitor.h"

#include <QGuiApplication>

namespace qf {

QuillfenceAppLifecycle::QuillfenceAppLifecycle(std::unique_ptr<SessionLifecycleMonitor> session, QObject *parent)
    : QObject(parent), session_(std::move(session)) {
  if (qGuiApp) {
    applicationState_ = qGuiApp->applicationState();
    lifecycle_ = applicationState_;
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      applicationState_ = state;
      update();
    });
  }
  if (session_) connect(session_.get(), &SessionLifecycleMonitor::changed, this, &QuillfenceAppLifecycle::update);
}

QuillfenceAppLifecycle::~QuillfenceAppLifecycle() = default;

void QuillfenceAppLifecycle::stop() {
  stopped_ = true;
  if (qGuiApp) disconnect(qGuiApp, nullptr, this, nullptr);
  session_.reset();
}

void QuillfenceAppLifecycle::update() {
  if (stopped_) return;
  const bool sessionAway = session_ && (session_->screenLocked() || session_->sleeping());
  const Qt::ApplicationState effective = sessionAway ? Qt::ApplicationSuspended : applicationState_;
  // Also true for the first update after the session returns: on unlock, Suspended to Active is
  // reported with fromSession true. The flag is stored before the early return so that an
  // unreported change still counts.
  const bool fromSession = sessionAway || sessionWasAway_;
  sessionWasAway_ = sessionAway;
  if (effective == lifecycle_) return;
  lifecycle_ = effective;
  emit changed(effective, fromSession);
}

}  // namespace qf
