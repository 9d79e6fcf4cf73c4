#pragma once
// The lower-case hex SHA-256 the library and the archive record for plaintext bytes.
#include "security/crypto/sha256.h"

#include <QByteArray>
#include <QString>

namespace qf::testing {

inline QString sha256Hex(const QByteArray &bytes) { return QString::fromLatin1(sha256(bytes).toHex()); }

}  // namespace qf::testing
