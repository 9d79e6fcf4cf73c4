#pragma once
// What owner bootstrap and review bootstrap send to the control plane and accept back: the owner
// request with its canonical intent, intent digest and replay-scope digest (the device key alone);
// the review-access intent; the signed review-access request and its transcript; the review
// credential shape check; and the three bootstrap endpoints over the shared control-plane client.
// All immutable; every failure is a ControlPlaneProtocolException.
#include "core/secret_bytes.h"
#include "core/strict_json.h"
#include "network/wire/canonical_p256_public_key.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <optional>
#include <string>

namespace qf {

class AccountDeviceIdentity;
class ControlPlaneApiClient;

// The identity's public key and fingerprint with a label ("invalid_device_label").
ControlPlanePublicKeyInput controlPlanePublicKeyInputFromIdentity(const AccountDeviceIdentity &identity,
                                                                  const QString &label);

class ControlPlaneOwnerBootstrapRequest {
 public:
  ControlPlaneOwnerBootstrapRequest(QString displayName, QString spaceName, QString timeZone,
                                    ControlPlanePublicKeyInput deviceKey,
                                    std::optional<QString> idempotencyKey = std::nullopt);

  // Reads a stored canonical intent ("invalid_intent_payload"); the result has no idempotency key.
  static ControlPlaneOwnerBootstrapRequest fromCanonicalIntentPayload(const std::string &payload);

  const QString &displayName() const { return displayName_; }
  const QString &spaceName() const { return spaceName_; }
  const QString &timeZone() const { return timeZone_; }
  const ControlPlanePublicKeyInput &deviceKey() const { return deviceKey_; }
  const std::optional<QString> &idempotencyKey() const { return idempotencyKey_; }

  std::string canonicalIntentPayload() const;
  QByteArray intentDigestSha256() const;
  QByteArray replayScopeDigestSha256() const;
  ControlPlaneOwnerBootstrapRequest withIdempotencyKey(const QString &key) const;
  // "missing_idempotency_key" without a key.
  Json toJson() const;
  std::string printed() const;

 private:
  Json intentJson() const;

  QString displayName_;
  QString spaceName_;
  QString timeZone_;
  ControlPlanePublicKeyInput deviceKey_;
  std::optional<QString> idempotencyKey_;
};

class ControlPlaneOwnerBootstrapResult {
 public:
  ControlPlaneOwnerBootstrapResult(QString accountId, QString deviceKeyId, QString spaceId);

  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &spaceId() const { return spaceId_; }
  std::string printed() const;

 private:
  QString accountId_;
  QString deviceKeyId_;
  QString spaceId_;
};

class ControlPlaneReviewAccessIntent {
 public:
  ControlPlaneReviewAccessIntent(QString origin, QString audience, ControlPlanePublicKeyInput deviceKey);

  // "invalid_review_access_intent" for anything but the exact canonical payload of a valid intent.
  static ControlPlaneReviewAccessIntent fromCanonicalPayload(const std::string &payload);

  const QString &origin() const { return origin_; }
  const QString &audience() const { return audience_; }
  const ControlPlanePublicKeyInput &deviceKey() const { return deviceKey_; }
  std::string canonicalPayload() const;
  QByteArray digestSha256() const;

 private:
  QString origin_;
  QString audience_;
  ControlPlanePublicKeyInput deviceKey_;
};

// The user name matches \A[A-Za-z0-9][A-Za-z0-9._@+\-]{2,127}\z and the password is canonical base64url
// of 32 bytes; else "invalid_review_credentials" (the user name is tested first).
void validateControlPlaneReviewAccessCredentials(const QString &username, const SecretBytes &password);

class ControlPlaneReviewAccessBootstrapRequest {
 public:
  // Checks the credentials, that the identity holds the intent's device key
  // ("review_identity_mismatch"), then signs the transcript.
  static ControlPlaneReviewAccessBootstrapRequest createSigned(const QString &idempotencyKey,
                                                               const AccountDeviceIdentity &identity,
                                                               const ControlPlaneReviewAccessIntent &intent,
                                                               const SecretBytes &password, const QString &username);

  // The review-access transcript; the password is not part of it.
  static QByteArray transcriptBytes(const ControlPlaneReviewAccessIntent &intent, const QString &username,
                                    const QString &idempotencyKey);

  const QString &username() const { return username_; }
  const SecretBytes &password() const { return password_; }
  const QString &idempotencyKey() const { return idempotencyKey_; }
  const ControlPlaneReviewAccessIntent &intent() const { return intent_; }
  const QByteArray &signature() const { return signature_; }

 private:
  ControlPlaneReviewAccessBootstrapRequest(QString username, SecretBytes password, QString idempotencyKey,
                                           ControlPlaneReviewAccessIntent intent, QByteArray signature);

  QString username_;
  SecretBytes password_;
  QString idempotencyKey_;
  ControlPlaneReviewAccessIntent intent_;
  QByteArray signature_;
};

// The bootstrap endpoints (no bearer). Review bootstrap first checks the intent names this client's
// origin and the control-plane audience ("review_access_scope_mismatch").
QCoro::Task<ControlPlaneOwnerBootstrapResult> bootstrapOwner(ControlPlaneApiClient &client,
                                                             ControlPlaneOwnerBootstrapRequest request);
QCoro::Task<void> verifyReviewAccessCredentials(ControlPlaneApiClient &client, QString username, SecretBytes password);
QCoro::Task<ControlPlaneOwnerBootstrapResult> bootstrapReviewAccess(ControlPlaneApiClient &client,
                                                                    ControlPlaneReviewAccessBootstrapRequest request);

}  // namespace qf
