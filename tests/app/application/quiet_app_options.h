#pragma once
// The application options the screen tests start with: local authentication that a test answers, a
// session monitor with no session bus behind it (it watches and reports nothing), and no
// connectivity watch, so nothing outside the test moves the application.
#include "app/application/quillfence_app.h"
#include "platform/session/session_lifecycle_monitor.h"
#include "support/fake_local_authentication.h"

#include <QDBusConnection>

#include <memory>

namespace qf::testing {

inline QuillfenceApp::Options quietAppOptions(std::shared_ptr<FakeLocalAuthentication::Shared> authentication =
                                                  std::make_shared<FakeLocalAuthentication::Shared>()) {
  QuillfenceApp::Options options;
  options.authentication = [authentication] { return std::make_unique<FakeLocalAuthentication>(authentication); };
  options.sessionLifecycle = [] {
    return std::make_unique<SessionLifecycleMonitor>(QDBusConnection(QStringLiteral("quillfence-no-logind")));
  };
  options.watchConnectivity = false;
  return options;
}

}  // namespace qf::testing
