#pragma once
// Whether a text that came from a peer, the server or the user may be shown or stored: non-empty,
// trimmed, within byte and code-point limits and free of control, format, bidirectional, combining,
// private-use, surrogate, variation-selector and noncharacter code points.
#include <QString>

#include <optional>

namespace qf {

bool isUnsafeDisplayCodePoint(char32_t codePoint);
bool containsUnsafeDisplayCodePoint(const QString &text);
// maxRunes defaults to maxBytes.
bool isSafeDisplayText(const QString &text, int maxBytes, std::optional<int> maxRunes = std::nullopt);
bool isQuillfenceEnrollmentText(const QString &text);
bool isSafeIanaTimeZoneName(const QString &text);

}  // namespace qf
