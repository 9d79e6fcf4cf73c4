/*
 * Turns the signals of one network reply and a single-shot timer into one stored result. Each
 * handler returns at once when an outcome exists, and every ending goes through settle(), which
 * silences the timer and the reply before it announces the result. headSeen_ splits the exchange
 * into two phases: it gates body reads and decides whether a timeout or a lost reply counts
 * against the request or the response.
 */
#include "network/transport/bounded_json_exchange.h"

#include <algorithm>

namespace qf {
namespace {

constexpr qint64 kReadChunkBytes = 64 * 1024;

// Errors that the reply reports for an HTTP status rather than for a broken connection or body.
bool isStatusError(QNetworkReply::NetworkError error) {
  // These are Qt error numbers, not HTTP statuses: a 404 reports ContentNotFoundError (203) and a
  // 500 reports InternalServerError (401). A 400 reports ProtocolInvalidOperationError (302),
  // outside both ranges, so it is named separately.
  const int code = static_cast<int>(error);
  return (code >= 200 && code < 300) || code == QNetworkReply::ProtocolInvalidOperationError ||
         (code >= 400 && code < 500);
}

std::string lowerAscii(QByteArray text) { return text.toLower().toStdString(); }

}  // namespace

BoundedJsonExchange::BoundedJsonExchange(QNetworkReply *reply, std::set<int> expectedStatuses, qint64 responseCapBytes,
                                         std::chrono::milliseconds remainingBudget)
    : reply_(reply), expected_(std::move(expectedStatuses)), cap_(responseCapBytes) {
  // Qt must not buffer far past the cap before we look at the bytes.
  reply->setReadBufferSize(kReadChunkBytes);
  connect(reply, &QNetworkReply::metaDataChanged, this, &BoundedJsonExchange::onHeadMaybe);
  connect(reply, &QIODevice::readyRead, this, [this] {
    onHeadMaybe();
    if (!isSettled() && headSeen_) readAvailable();
  });
  connect(reply, &QNetworkReply::finished, this, &BoundedJsonExchange::onFinished);
  connect(reply, &QObject::destroyed, this, &BoundedJsonExchange::onReplyDestroyed);
  budget_.setSingleShot(true);
  budget_.setTimerType(Qt::PreciseTimer);
  connect(&budget_, &QTimer::timeout, this, &BoundedJsonExchange::onBudgetSpent);
  // An overspent budget, say -200 ms, is clamped to 0, so the timeout still comes from the event
  // loop and not from inside the constructor.
  budget_.start(std::max(remainingBudget, std::chrono::milliseconds(0)));
}

BoundedJsonExchange::~BoundedJsonExchange() {
  if (reply_) {
    reply_->disconnect(this);
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
  }
}

void BoundedJsonExchange::onHeadMaybe() {
  if (isSettled() || headSeen_ || !reply_) return;
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without a status the head has not arrived; headSeen_ stays false so that a later signal tries
  // again.
  if (!status.isValid()) return;
  headSeen_ = true;
  result_.status = status.toInt();
  result_.statusExpected = expected_.count(result_.status) > 0;
  for (const auto &[name, value] : reply_->rawHeaderPairs()) result_.headers[lowerAscii(name)] = value.toStdString();

  QByteArray contentType = reply_->rawHeader("content-type");
  // Parameters are cut off first, so "application/json; charset=utf-8" passes. A missing header is
  // refused, whatever the status.
  const qsizetype semicolon = contentType.indexOf(';');
  if (semicolon >= 0) contentType.truncate(semicolon);
  if (contentType.trimmed().toLower() != "application/json") {
    settle(Outcome::refused, "invalid_content_type");
    return;
  }
  const QByteArray declared = reply_->rawHeader("content-length").trimmed();
  // A response without a declared length goes on; readAvailable() then enforces the cap on the
  // bytes received.
  if (!declared.isEmpty()) {
    bool ok = false;
    const qulonglong length = declared.toULongLong(&ok);
    if (!ok || length > static_cast<qulonglong>(cap_)) {
      settle(Outcome::refused, "response_too_large");
      return;
    }
  }
}

void BoundedJsonExchange::readAvailable() {
  while (!isSettled() && reply_ && reply_->bytesAvailable() > 0) {
    const QByteArray chunk = reply_->read(std::min<qint64>(reply_->bytesAvailable(), kReadChunkBytes));
    if (chunk.isEmpty()) break;
    // Checked before appending, so the body never exceeds the cap. With a cap of 100000, chunks of
    // 65536 and 34464 bytes are accepted, and one further byte is refused.
    if (result_.body.size() + chunk.size() > cap_) {
      settle(Outcome::refused, "response_too_large");
      return;
    }
    result_.body.append(chunk);
  }
}

void BoundedJsonExchange::onFinished() {
  if (isSettled() || !reply_) return;
  onHeadMaybe();
  if (isSettled()) return;
  if (!headSeen_) {
    settle(Outcome::networkFailure);
    return;
  }
  // Bytes may still be buffered when the reply finishes, so they are drained before the outcome is
  // chosen.
  readAvailable();
  if (isSettled()) return;
  const QNetworkReply::NetworkError error = reply_->error();
  if (error != QNetworkReply::NoError && !isStatusError(error)) {
    settle(Outcome::responseFailure);
    return;
  }
  settle(Outcome::completed);
}

void BoundedJsonExchange::onBudgetSpent() {
  if (isSettled()) return;
  settle(headSeen_ ? Outcome::responseTimeout : Outcome::requestTimeout);
}

void BoundedJsonExchange::onReplyDestroyed() {
  if (isSettled()) return;
  // The QPointer is already null when destroyed() is emitted, so settle() skips the abort.
  settle(headSeen_ ? Outcome::responseFailure : Outcome::networkFailure);
}

void BoundedJsonExchange::settle(Outcome outcome, std::string refusalCode) {
  if (isSettled()) return;
  result_.outcome = outcome;
  result_.refusalCode = std::move(refusalCode);
  budget_.stop();
  if (reply_) {
    // abort() emits finished(), so the handlers are disconnected first.
    reply_->disconnect(this);
    // Stopping early cancels the rest of the exchange; a late response is dropped with it.
    if (!reply_->isFinished()) reply_->abort();
  }
  emit settled();
}

}  // namespace qf
