// Permanent account deletion on the control-plane client: the deletion request, its bearer-less
// replay, and the abandonment of a pending deletion.
#include "network/controlplane/account_deletion_wire.h"

#include "core/json_fields.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <QRegularExpression>

namespace qf {
namespace {

// Both endpoints post to this path; abandonment appends "/abandon" to it.
const char *const kDeletionPath = "/v1/control-plane/accounts/self/deletion";

// Decoding serves purely as the check here: the decoded bytes are dropped, and the key goes to the
// server in its original text form.
void requireDeletionIdempotencyKey(const QString &key) { decodeCanonicalBase64Url(key, "invalid_idempotency_key", 32); }

// Reads the fields that a deletion answer and a "deleted" abandonment answer share. It does not
// check for extra keys, so each caller runs requireExactKeys with its own key set first.
ControlPlaneAccountDeletionReceipt readReceiptFields(const Json &response) {
  const QString receiptId = requireText(response, "receiptId", 64, invalidWireField);
  const QDateTime deletedAt = controlplane::readDeletedAt(response);
  const bool replayed = requireField<bool>(response, "replayed", ControlPlaneProtocolException("invalid_replayed"));
  return ControlPlaneAccountDeletionReceipt(receiptId, deletedAt, replayed);
}

}  // namespace

namespace controlplane {

// Matches the text against a fixed pattern, then builds the date and time from the captured
// digits, so form errors and impossible calendar values fail with the same code.
QDateTime readDeletedAt(const Json &object) {
  const ControlPlaneProtocolException invalid("invalid_deletedAt");
  const QString text = requireText(object, "deletedAt", 64, invalid);
  // \A and \z anchor the whole text; a "$" would also accept a trailing newline. The fraction must
  // have exactly three or six digits.
  static const QRegularExpression pattern(
      QStringLiteral("\\A(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})\\.(\\d{3}|\\d{6})Z\\z"));
  const auto match = pattern.match(text);
  if (!match.hasMatch()) throw invalid;
  const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
  const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
  const QString fraction = match.captured(7);
  // The pattern only counts digits, so 2024-02-30 or 24:00:00 gets this far and is refused here.
  if (!date.isValid() || !time.isValid()) throw invalid;
  // Both forms are brought to microseconds: "123" becomes 123000 and "123456" stays 123456.
  const int micros = fraction.size() == 3 ? fraction.toInt() * 1000 : fraction.toInt();
  // Six digits are canonical only when the microseconds are not whole milliseconds.
  if (fraction.size() == 6 && micros % 1000 == 0) throw invalid;
  // QDateTime holds whole milliseconds, so the rest is cut off: 123456 microseconds are kept as
  // 123 ms. Adding at most 999 ms to a whole second cannot run past midnight.
  QDateTime result(date, time.addMSecs(micros / 1000), Qt::UTC);
  // The epoch itself is refused, and so is 1970-01-01T00:00:00.000999Z, which is cut to 0 ms.
  if (!result.isValid() || result.toMSecsSinceEpoch() <= 0) throw invalid;
  return result;
}

}  // namespace controlplane

// Repeats the time checks of readDeletedAt because a receipt can also be built directly, without
// parsing an answer.
ControlPlaneAccountDeletionReceipt::ControlPlaneAccountDeletionReceipt(QString receiptId, QDateTime deletedAtUtc,
                                                                       bool replayed)
    : receiptId_(std::move(receiptId)), deletedAtUtc_(std::move(deletedAtUtc)), replayed_(replayed) {
  validateControlPlaneIdentifier(receiptId_, "invalid_receiptId");
  // The server's deletion time is only checked for form: it is not bounded by this device's clock.
  if (!deletedAtUtc_.isValid() || deletedAtUtc_.timeSpec() != Qt::UTC || deletedAtUtc_.toMSecsSinceEpoch() <= 0) {
    throw ControlPlaneProtocolException("invalid_deletedAt");
  }
}

std::string ControlPlaneAccountDeletionReceipt::printed() const {
  return std::string("ControlPlaneAccountDeletionReceipt(receiptId: [REDACTED], deletedAtUtc: [REDACTED], replayed: ") +
         (replayed_ ? "true" : "false") + ")";
}

// One shared instance, built on first use. The empty receipt is what makes abandoned() true.
const ControlPlaneAccountDeletionAbandonmentResult &ControlPlaneAccountDeletionAbandonmentResult::abandonedResult() {
  static const ControlPlaneAccountDeletionAbandonmentResult result(std::nullopt);
  return result;
}

ControlPlaneAccountDeletionAbandonmentResult ControlPlaneAccountDeletionAbandonmentResult::deleted(
    ControlPlaneAccountDeletionReceipt receipt) {
  return ControlPlaneAccountDeletionAbandonmentResult(std::move(receipt));
}

ControlPlaneAccountDeletionReceipt parseAccountDeletionReceipt(const Json &response) {
  requireExactKeys(response, {"receiptId", "deletedAt", "replayed"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  return readReceiptFields(response);
}

// The status decides which exact key set applies, so it is read before the keys are checked. An
// "abandoned" answer that also carries a receiptId is therefore refused.
ControlPlaneAccountDeletionAbandonmentResult parseAccountDeletionAbandonment(const Json &response) {
  const ControlPlaneProtocolException invalid("invalid_account_deletion_abandonment");
  if (!response.is_object()) throw ControlPlaneProtocolException("unexpected_response_shape");
  const QString value = requireField<QString>(response, "status", invalid);
  if (value == QLatin1String("abandoned")) {
    requireExactKeys(response, {"status"}, ControlPlaneProtocolException("unexpected_response_shape"));
    return ControlPlaneAccountDeletionAbandonmentResult::abandonedResult();
  }
  if (value == QLatin1String("deleted")) {
    requireExactKeys(response, {"status", "receiptId", "deletedAt", "replayed"},
                     ControlPlaneProtocolException("unexpected_response_shape"));
    return ControlPlaneAccountDeletionAbandonmentResult::deleted(readReceiptFields(response));
  }
  throw invalid;
}

// The key and token are held by value in the coroutine, but the client is a reference and must
// outlive the task. A failed check reaches the caller when the task is awaited.
QCoro::Task<ControlPlaneAccountDeletionReceipt> deleteAccount(ControlPlaneApiClient &client, QString idempotencyKey,
                                                              std::optional<SecretBytes> accessToken) {
  requireDeletionIdempotencyKey(idempotencyKey);
  // The token must be checked before it is moved into the request below.
  if (accessToken) validateControlPlaneAccessToken(controlplane::secretAsciiText(*accessToken));
  Json body{{"idempotencyKey", idempotencyKey.toStdString()}};
  auto exchange = client.requestJson(200, QByteArray("POST"), QString::fromLatin1(kDeletionPath),
                                     std::move(accessToken), std::move(body));
  const Json response = co_await std::move(exchange);
  co_return parseAccountDeletionReceipt(response);
}

// Unlike deleteAccount, this always needs a token. The client must likewise outlive the task.
QCoro::Task<ControlPlaneAccountDeletionAbandonmentResult> abandonAccountDeletion(ControlPlaneApiClient &client,
                                                                                 SecretBytes accessToken,
                                                                                 QString idempotencyKey) {
  requireDeletionIdempotencyKey(idempotencyKey);
  validateControlPlaneAccessToken(controlplane::secretAsciiText(accessToken));
  Json body{{"idempotencyKey", idempotencyKey.toStdString()}};
  auto exchange =
      client.requestJson(200, QByteArray("POST"), QString::fromLatin1(kDeletionPath) + QStringLiteral("/abandon"),
                         std::move(accessToken), std::move(body));
  const Json response = co_await std::move(exchange);
  co_return parseAccountDeletionAbandonment(response);
}

}  // namespace qf
