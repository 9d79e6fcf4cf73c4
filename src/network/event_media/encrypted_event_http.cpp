/*
 * Wraps one QNetworkReply so that a coroutine can wait for its head and then read its body within
 * limits. awaitHead comes first, as it sets the status that callers judge; header and readBody
 * follow. Both waits sleep on the watcher's single signal and look at the reply's state again
 * after waking. The free functions turn statuses, error bodies and broken connections into the
 * client's exceptions.
 */
#include "network/event_media/encrypted_event_http.h"

#include "core/async/next_signal.h"
#include "core/json_fields.h"
#include "core/strict_json.h"

#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <algorithm>

namespace qf::encrypted_event_http {
namespace {

// Also given to Qt as the reply's read buffer size, so a body that is not being read stops at
// about 1 MiB in memory.
constexpr qint64 kReadBufferBytes = 1 << 20;

// Clamped at zero because callers test for exactly 0: 20,000 ms allowed and 21,000 elapsed gives
// 0, not -1,000.
std::chrono::milliseconds remainingOf(const QElapsedTimer &clock, std::chrono::milliseconds timeout) {
  return std::max(std::chrono::milliseconds(0), timeout - std::chrono::milliseconds(clock.elapsed()));
}

// Errors that a reply reports for an HTTP status rather than for a broken connection or body.
bool isStatusError(QNetworkReply::NetworkError error) {
  // These are Qt's error numbers, not HTTP statuses: a 404 is reported as ContentNotFoundError,
  // 203, and a 500 as InternalServerError, 401.
  const int code = static_cast<int>(error);
  return error == QNetworkReply::NoError || (code >= 200 && code < 300) ||
         error == QNetworkReply::ProtocolInvalidOperationError || (code >= 400 && code < 500);
}

}  // namespace

ReplyWatcher::ReplyWatcher(QNetworkReply *reply) {
  connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyWatcher::changed);
  connect(reply, &QIODevice::readyRead, this, &ReplyWatcher::changed);
  connect(reply, &QNetworkReply::finished, this, &ReplyWatcher::changed);
  // Wakes a waiter whose reply is deleted; the QPointer is null by then and finished() says true.
  connect(reply, &QObject::destroyed, this, &ReplyWatcher::changed);
}

Reply::Reply(QNetworkReply *reply) : reply_(reply) {
  // A null reply gets no watcher. The waits never reach for it, because finished() is already
  // true.
  if (reply) {
    reply->setReadBufferSize(kReadBufferBytes);
    watcher_ = std::make_unique<ReplyWatcher>(reply);
  }
}

Reply::~Reply() {
  // The watcher goes first, so the finished signal that abort() emits wakes nobody during
  // destruction.
  watcher_.reset();
  if (reply_) {
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
  }
}

bool Reply::headArrived() const {
  return reply_ && reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

bool Reply::finished() const { return !reply_ || reply_->isFinished(); }

QCoro::Task<> Reply::awaitHead(std::chrono::milliseconds timeout) {
  QElapsedTimer clock;
  clock.start();
  while (!headArrived()) {
    // Finished without a status means the connection failed before any answer came.
    if (finished()) throw networkError();
    const auto remaining = remainingOf(clock, timeout);
    if (remaining.count() == 0) {
      cancelBody();
      throw requestTimeout();
    }
    // Any change wakes this, not just the head, hence the loop.
    auto waiting = nextSignal(watcher_.get(), &ReplyWatcher::changed, remaining);
    co_await std::move(waiting);
  }
  status_ = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

std::optional<QByteArray> Reply::header(const QByteArray &lowerName) const {
  if (!reply_) return std::nullopt;
  // Only the received name is lowered, so the argument must be lower-case already; the first match
  // wins.
  for (const auto &[name, value] : reply_->rawHeaderPairs()) {
    if (name.toLower() == lowerName) return value;
  }
  return std::nullopt;
}

QCoro::Task<QByteArray> Reply::readBody(qint64 maximum, std::chrono::milliseconds timeout, bool requireExact) {
  QElapsedTimer clock;
  clock.start();
  QByteArray body;
  for (;;) {
    while (reply_ && reply_->bytesAvailable() > 0) {
      const QByteArray chunk = reply_->read(std::min<qint64>(reply_->bytesAvailable(), kReadBufferBytes));
      if (chunk.isEmpty()) break;
      // Tested before appending, so body does not grow past the maximum: with a cap of 1, a
      // two-byte chunk is refused whole.
      if (body.size() + chunk.size() > maximum) {
        cancelBody();
        throwEncryptedEventProtocol("response_too_large");
      }
      if (body.isEmpty()) body.reserve(static_cast<qsizetype>(requireExact ? maximum : chunk.size()));
      body.append(chunk);
    }
    // Comes after the draining loop, so bytes that arrived together with the end are still read.
    if (finished()) break;
    const auto remaining = remainingOf(clock, timeout);
    if (remaining.count() == 0) {
      cancelBody();
      throw requestTimeout();
    }
    auto waiting = nextSignal(watcher_.get(), &ReplyWatcher::changed, remaining);
    co_await std::move(waiting);
  }
  // An HTTP error status passes, which lets a caller read an error body; a lost connection does
  // not.
  if (!reply_ || !isStatusError(reply_->error())) throw networkError();
  // For 1,024 bytes asked and 1,000 received, a cleanly ended reply still fails.
  if (requireExact && body.size() != maximum) throwEncryptedEventProtocol("truncated_response");
  co_return body;
}

void Reply::cancelBody() {
  if (reply_ && !reply_->isFinished()) reply_->abort();
}

QByteArray mediaTypeOf(const QByteArray &contentType) {
  QByteArray type = contentType;
  const qsizetype semicolon = type.indexOf(';');
  if (semicolon >= 0) type.truncate(semicolon);
  return type.trimmed().toLower();
}

std::optional<std::string> apiErrorCode(const QByteArray &mediaType, const QByteArray &body) {
  if (mediaType != "application/json" || body.isEmpty()) return std::nullopt;
  const std::optional<Json> parsed = parseStrictJson(body);
  if (!parsed || !hasExactKeys(*parsed, {"error"})) return std::nullopt;
  const Json &error = (*parsed)["error"];
  if (!hasExactKeys(error, {"code", "message"})) return std::nullopt;
  // The local exception is caught below: a malformed error body yields no code instead of a new
  // failure.
  const auto none = [] { throw std::invalid_argument("no server code"); };
  try {
    requireField<QString>(error, "message", none);
    const QString code = requireField<QString>(error, "code", none);
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9_]{1,128}")));
    if (!pattern.match(code).hasMatch()) return std::nullopt;
    return code.toStdString();
  } catch (const std::invalid_argument &) {
    return std::nullopt;
  }
}

// Without a server code, 503 becomes a retryable "http_error" and 409 a "conflict" that is not
// retryable.
ControlPlaneEncryptedEventApiException httpFailure(int status, const std::optional<std::string> &serverCode) {
  const std::string code = serverCode ? *serverCode : (status == 409 ? "conflict" : "http_error");
  return ControlPlaneEncryptedEventApiException(code, status, status == 408 || status == 429 || status >= 500);
}

ControlPlaneEncryptedEventApiException requestTimeout() {
  return ControlPlaneEncryptedEventApiException("request_timeout", std::nullopt, true);
}

ControlPlaneEncryptedEventApiException networkError() {
  return ControlPlaneEncryptedEventApiException("network_error", std::nullopt, true);
}

}  // namespace qf::encrypted_event_http
