#pragma once
// Byte literals for tests: hex test vectors and secrets spelled as text.
#include "core/secret_bytes.h"

#include <QByteArray>

#include <string_view>

namespace qf::testing {

inline QByteArray hexBytes(const char *hex) { return QByteArray::fromHex(hex); }

inline SecretBytes secretOf(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

}  // namespace qf::testing
