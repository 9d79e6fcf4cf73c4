#pragma once
// The constants and value checks every record of cloud encrypted event media shares. Each check
// refuses with ControlPlaneEncryptedEventProtocolException and the caller's code. Any thread.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>

namespace qf::encrypted_event_media {

inline constexpr const char *kAudience = "quillfence-encrypted-event-media";
inline constexpr const char *kSuite = "quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1";
inline constexpr const char *kMediaType = "video/mp4";
inline constexpr const char *kContentFormat = "quillfence-cloud-media-aes256gcm-chunked-v1";
inline constexpr qint64 kMinCiphertextBytes = 1056;
inline constexpr qint64 kMaxCiphertextBytes = 134'217'728;
inline constexpr int kMaxRecipients = 32;
inline constexpr qint64 kCapabilityLifetimeMs = 900'000;
inline constexpr qint64 kCapabilityClockSkewMs = 60'000;

// The 16 bytes of a canonical identifier (22 characters).
QByteArray identifier(const QString &text, const char *code);
// The 32 bytes of a canonical key text (idempotency key, upload or playback credential).
QByteArray keyText(const QString &text, const char *code);
// The 16 bytes of the canonical asset nonce.
QByteArray nonceText(const QString &text, const char *code);
// A private copy of exactly `length` bytes.
QByteArray fixedBytes(const QByteArray &bytes, qsizetype length, const char *code);
// At least 1.
void revision(qint64 value, const char *code);
// A valid UTC time (QDateTime holds whole milliseconds).
void utcTime(const QDateTime &time, const char *code);
// 1,056..134,217,728.
bool isCiphertextLength(qint64 length);
// Strict ascending order of two identifiers by their texts (code units), after checking both as
// identifiers ("invalid_id").
bool idTextBefore(const QString &a, const QString &b);
// Lower-case hex, as an entity tag carries a digest.
QString lowerHex(const QByteArray &bytes);

}  // namespace qf::encrypted_event_media
