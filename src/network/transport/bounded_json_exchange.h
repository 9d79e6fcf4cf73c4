#pragma once
// The state of one bounded exchange while its reply is in flight: waits for the response head,
// checks status, content type and declared length, then reads the body chunk by chunk under the
// response cap, all inside the remaining budget. It settles once, aborting the reply whenever it
// stops early, and never throws; sendBoundedJsonHttpRequest turns its result into exceptions.
#include "network/transport/bounded_json_http.h"

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <set>
#include <string>

namespace qf {

class BoundedJsonExchange : public QObject {
  Q_OBJECT

 public:
  enum class Outcome {
    pending,
    networkFailure,   // nothing usable arrived before the failure
    requestTimeout,   // no head within the budget
    refused,          // head seen, refused with refusalCode (content type or size)
    responseTimeout,  // budget spent while reading the body
    responseFailure,  // the body stream failed
    completed,        // the whole body arrived within the cap
  };

  struct Result {
    Outcome outcome = Outcome::pending;
    int status = 0;
    bool statusExpected = false;
    std::string refusalCode;
    QByteArray body;
    BoundedJsonHeaders headers;
  };

  BoundedJsonExchange(QNetworkReply *reply, std::set<int> expectedStatuses, qint64 responseCapBytes,
                      std::chrono::milliseconds remainingBudget);
  ~BoundedJsonExchange() override;

  bool isSettled() const { return result_.outcome != Outcome::pending; }
  const Result &result() const { return result_; }

 signals:
  void settled();

 private:
  void onHeadMaybe();
  void readAvailable();
  void onFinished();
  void onBudgetSpent();
  void onReplyDestroyed();
  void settle(Outcome outcome, std::string refusalCode = {});

  QPointer<QNetworkReply> reply_;
  std::set<int> expected_;
  qint64 cap_;
  QTimer budget_;
  bool headSeen_ = false;
  Result result_;
};

}  // namespace qf
