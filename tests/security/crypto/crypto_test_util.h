#pragma once
// Hex helpers shared by the crypto tests.
#include "security/crypto/byte_view.h"

#include <QByteArray>

#include <string>

namespace qf::testing {

inline QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }
inline std::string toHexString(const QByteArray &bytes) { return bytes.toHex().toStdString(); }
inline std::string toHexString(ByteView bytes) { return toByteArray(bytes).toHex().toStdString(); }

}  // namespace qf::testing
