#pragma once
// The push gate of the application: open only while the runtime is ready and App Lock lets content
// show, with the stored account session (refreshed when expired, kept when the refresh names another
// account, device key or Space). Every App Lock change, every resume and the first connectivity after
// none re-synchronise it; a synchronisation overtaken by a newer one or by a close changes nothing.
// The first connectivity after none, once the runtime is ready, is also reported as restored (the
// registration reconciles then). Push delivery itself is not available on this platform, which the
// gate reports. The gate holds the session it last opened with: a close hands that one on, read
// nothing again, until the push runtime goes. UI thread only.
#include "security/account/account_session.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

class QNetworkInformation;

namespace qf {

class QuillfenceServices;

struct QuillfencePushGateState {
  static constexpr const char *kUnsupportedCode = "native_push_unsupported";
  bool open = false;
  bool pushSupported = false;
  std::optional<QString> accountId;  // of the session the gate was last opened with
  bool operator==(const QuillfencePushGateState &) const = default;
};

class QuillfencePushGate : public QObject {
  Q_OBJECT

 public:
  // What the gate reads of the application.
  struct Inputs {
    std::function<bool()> runtimeReady;
    // App Lock lets content show (disabled or unlocked).
    std::function<bool()> contentAccessible;
    // The current root, or null while a runtime is being replaced.
    std::function<QuillfenceServices *()> services;
    // The network went from unavailable (or not yet known) to available while the runtime is ready.
    std::function<void()> connectivityRestored;
  };
  // Where connectivity reports come from: given the report to call (true: some connection), it calls
  // it with every change, the current state first. Qt's network information when none is given.
  using ConnectivitySource = std::function<void(std::function<void(bool online)> report)>;

  QuillfencePushGate(Inputs inputs, bool watchConnectivity, QObject *parent = nullptr,
                     ConnectivitySource connectivity = {});

  const QuillfencePushGateState &state() const { return state_; }
  int synchronizations() const { return synchronizations_; }
  // The session the gate last opened with (none when it opened signed out, or never opened).
  const std::optional<AccountSession> &session() const { return session_; }
  std::optional<bool> online() const { return online_; }

  // Reports stateChanged at its end unless overtaken, also when the state is unchanged.
  QCoro::Task<> synchronize();
  // Closes the gate; running synchronisations change nothing any more.
  void close();
  // Closes the gate and forgets its session: the push runtime it fed goes.
  void closeAndForgetSession();
  // App Lock changed, or a recovery ended ready: synchronise when the gate may open, else close it.
  void reevaluate();
  // Watches connectivity (one backend for the process), once; without a backend nothing is observed.
  void startConnectivityMonitoring();
  // For good: the gate is closed and observes nothing.
  void stop();

 signals:
  void stateChanged();

 private:
  bool mayOpen() const;
  void handleConnectivityChanged(bool online);

  Inputs inputs_;
  bool watchConnectivity_;
  ConnectivitySource connectivity_;
  bool monitoring_ = false;
  QuillfencePushGateState state_;
  std::optional<AccountSession> session_;
  quint64 generation_ = 0;
  int synchronizations_ = 0;
  std::optional<bool> online_;
  QNetworkInformation *network_ = nullptr;
  bool stopped_ = false;
};

}  // namespace qf
