#pragma once
// The small HTTP layer of the cloud encrypted event media client, separate from the shared JSON
// transport: one reply waited for its head under one time-out and read under another, a body reader
// bounded by a cap (optionally exact), the server's error code, and the refusal built from a status.
// Failures are ControlPlaneEncryptedEventApiException ("request_timeout", "network_error") and
// ControlPlaneEncryptedEventProtocolException ("response_too_large", "truncated_response"). UI
// thread only.
#include "network/event_media/encrypted_event_media_exceptions.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <optional>
#include <string>

namespace qf::encrypted_event_http {

inline constexpr std::chrono::milliseconds kJsonTimeout{20'000};
inline constexpr std::chrono::milliseconds kTransferTimeout{300'000};
inline constexpr qint64 kJsonCapBytes = 1'048'576;

// Wakes its waiter on any progress of the reply it watches.
class ReplyWatcher : public QObject {
  Q_OBJECT

 public:
  explicit ReplyWatcher(QNetworkReply *reply);

 signals:
  void changed();
};

// One request's reply. Destroying it aborts a reply that has not finished.
class Reply {
 public:
  // A null reply (the HTTP client was closed) fails awaitHead with "network_error".
  explicit Reply(QNetworkReply *reply);
  ~Reply();
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;

  QCoro::Task<> awaitHead(std::chrono::milliseconds timeout);
  int status() const { return status_; }
  // A response header by its lower-case name.
  std::optional<QByteArray> header(const QByteArray &lowerName) const;
  // The body, at most `maximum` bytes within `timeout`; with `requireExact` exactly `maximum`.
  QCoro::Task<QByteArray> readBody(qint64 maximum, std::chrono::milliseconds timeout, bool requireExact);
  // Stops the body (the connection is dropped); never fails.
  void cancelBody();
  QNetworkReply *reply() const { return reply_; }

 private:
  bool headArrived() const;
  bool finished() const;

  QPointer<QNetworkReply> reply_;
  std::unique_ptr<ReplyWatcher> watcher_;
  int status_ = 0;
};

// The media type of a content type: the text before ";", trimmed, lower-cased.
QByteArray mediaTypeOf(const QByteArray &contentType);
// The server's code of an error body: only for a non-empty JSON body that is exactly
// {"error":{"code":C,"message":M}} with C of 1 to 128 characters of [a-z0-9_].
std::optional<std::string> apiErrorCode(const QByteArray &mediaType, const QByteArray &body);
// The refusal of an unexpected status: the server's code, else "conflict" for 409, else
// "http_error"; retryable for 408, 429 and 500 and above.
ControlPlaneEncryptedEventApiException httpFailure(int status, const std::optional<std::string> &serverCode);

ControlPlaneEncryptedEventApiException requestTimeout();
ControlPlaneEncryptedEventApiException networkError();

}  // namespace qf::encrypted_event_http
