#pragma once
// Shared by the paired live signalling tests: a live adapter over a real signalling client that talks
// to the local service's relay over loopback TLS, and a recorder of the events the adapter delivers.
#include "control_plane_service/control_plane_test_service.h"
#include "network/signaling/signaling_client.h"
#include "pairing/live/network_live_signaling_adapter.h"
#include "support/signaling_test_scheduler.h"
#include "support/test_helpers.h"

#include <QSslConfiguration>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf::testing {

// Every delay of the signalling client runs a hundred times faster than its wall-clock value.
inline constexpr double kLiveTestTimeScale = 100.0;

inline QSslConfiguration liveTestTls(const ControlPlaneTestService &service) {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(service.trustedAuthorities());
  return tls;
}

// A patient heartbeat waits for its pong in wall-clock time (see SignalingTestScheduler): for tests in
// which no heartbeat may fail, however slow the machine.
inline std::unique_ptr<NetworkLiveSignalingAdapter> liveTestAdapter(const ControlPlaneTestService &service,
                                                                    const PairCredential &credential,
                                                                    NetworkLiveSignalingAdapterOptions options = {},
                                                                    bool patientHeartbeat = false) {
  SignalingClientCollaborators collaborators;
  collaborators.socketFactory = nativeSignalingSocketFactory(liveTestTls(service));
  collaborators.scheduler = std::make_shared<SignalingTestScheduler>(kLiveTestTimeScale, patientHeartbeat);
  collaborators.randomUnit = [] { return 0.5; };
  auto client = std::make_unique<SignalingClient>(service.baseUri(), credential, false, std::move(collaborators));
  return std::make_unique<NetworkLiveSignalingAdapter>(std::move(client), credential, std::move(options));
}

// The code of a transport failure, or the text of a state error.
inline std::string liveFailureText(const std::exception_ptr &error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const SignalingTransportException &failure) {
    return failure.code();
  } catch (const std::exception &failure) {
    return failure.what();
  }
}

// What one adapter delivered, in order.
struct LiveEventRecorder {
  struct Status {
    LiveSignalingStatus status;
    std::string error;  // liveFailureText of the attached error
    std::exception_ptr raw;
  };
  std::vector<Status> statuses;
  std::vector<LiveSignalingMessage> messages;
  bool closed = false;

  void watch(NetworkLiveSignalingAdapter &adapter) {
    QObject::connect(&adapter, &LiveSignalingPort::eventOccurred, [this](const LiveSignalingEvent &event) {
      if (const auto *status = std::get_if<LiveSignalingStatusEvent>(&event)) {
        statuses.push_back({status->status, liveFailureText(status->error), status->error});
      } else {
        messages.push_back(std::get<LiveSignalingMessageEvent>(event).message);
      }
    });
    QObject::connect(&adapter, &LiveSignalingPort::eventsClosed, [this] { closed = true; });
  }
  std::vector<LiveSignalingStatus> statusList() const {
    std::vector<LiveSignalingStatus> list;
    for (const auto &s : statuses) list.push_back(s.status);
    return list;
  }
  std::optional<Status> lastStatus() const {
    if (statuses.empty()) return std::nullopt;
    return statuses.back();
  }
  bool failedWith(const std::string &code) const {
    return std::any_of(statuses.begin(), statuses.end(),
                       [&](const Status &s) { return s.status == LiveSignalingStatus::failed && s.error == code; });
  }
};

}  // namespace qf::testing
