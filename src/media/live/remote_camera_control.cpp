/*
 * Turns camera-control failures into names and printed text, and makes and checks the values a
 * command carries: its identifier and its zoom. The exception gives its base class the name and
 * the printed text when it is built, then prints the same text again on request from the failure
 * and the message it keeps. Apart from one compiled pattern, nothing here holds state.
 */
#include "media/live/remote_camera_control.h"

#include "core/secure_random_bytes.h"

#include <QRegularExpression>

#include <cmath>

namespace qf {

QString remoteCameraControlFailureName(RemoteCameraControlFailure failure) {
  switch (failure) {
    case RemoteCameraControlFailure::capacity: return QStringLiteral("capacity");
    case RemoteCameraControlFailure::invalidCommandId: return QStringLiteral("invalidCommandId");
    case RemoteCameraControlFailure::staleSession: return QStringLiteral("staleSession");
    case RemoteCameraControlFailure::timeout: return QStringLiteral("timeout");
    case RemoteCameraControlFailure::transport: return QStringLiteral("transport");
    case RemoteCameraControlFailure::unavailable: return QStringLiteral("unavailable");
    case RemoteCameraControlFailure::unsupported: return QStringLiteral("unsupported");
  }
  // Reached only by a value outside the enumeration. With no default case, compilers can warn when
  // a new failure is left without a name.
  return QStringLiteral("unknown");
}

namespace {

QString printedCameraControlException(RemoteCameraControlFailure failure, const QString &message) {
  return QStringLiteral("RemoteCameraControlException(failure: ") + remoteCameraControlFailureName(failure) +
         QStringLiteral(", message: ") + message + QLatin1Char(')');
}

}  // namespace

RemoteCameraControlException::RemoteCameraControlException(RemoteCameraControlFailure failure, const QString &message)
    : CodedException(failure, remoteCameraControlFailureName(failure).toStdString(),
                     ExceptionText{printedCameraControlException(failure, message).toStdString()}),
      message_(message) {}

QString RemoteCameraControlException::toString() const { return printedCameraControlException(failure(), message_); }

QString RemoteCameraControlConsentContext::toString() const {
  // A fixed text, so printing a context shows nothing of its session.
  return QStringLiteral("RemoteCameraControlConsentContext(session: [REDACTED])");
}

namespace remote_camera_control {

bool isValidCommandId(const QString &commandId) {
  // Anchored on the whole text: "$" alone would let a trailing newline through.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{22,64}")));
  return pattern.match(commandId).hasMatch();
}

QString newCommandId() {
  // 16 bytes encode to 24 base64 characters, two of them padding; without those, 22 remain, the
  // shortest length isValidCommandId accepts.
  return QString::fromLatin1(
      secureRandomBytes(16).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Both ends are included: 1.0 and 4.0 pass, 4.01 does not.
bool isValidSensorZoom(double zoom) { return std::isfinite(zoom) && zoom >= kMinSensorZoom && zoom <= kMaxSensorZoom; }

}  // namespace remote_camera_control

}  // namespace qf
