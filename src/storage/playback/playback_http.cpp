/*
 * Turns the bytes at the front of a buffer into a checked request head, and range header values
 * into a half-open byte interval. parseRequestHead finds the blank line, splits the text before it
 * into lines and fills a Request, giving up at the first broken rule. Request::values yields lists
 * in the form that resolveRange takes. Nothing is kept between calls, so an incomplete head is
 * scanned again from its first byte.
 */
#include "storage/playback/playback_http.h"

#include <QRegularExpression>

#include <limits>

namespace qf::playback_http {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool isToken(const QByteArray &text) {
  if (text.isEmpty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Tab is allowed. Without the cast, bytes from 0x80 up would be negative where char is signed and
// count as controls.
bool hasControl(const QByteArray &text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return true;
  }
  return false;
}

// A decimal text of a non-negative value that fits in 64 bits.
std::optional<qint64> parseDecimal(const QString &digits) {
  qint64 value = 0;
  for (QChar c : digits) {
    const int d = c.unicode() - '0';
    // Tested before multiplying, so value cannot overflow: after 922337203685477580 a 7 still
    // fits, an 8 gives nothing. Empty text would yield 0, so resolveRange rules it out first.
    if (value > (std::numeric_limits<qint64>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

// The comparison is exact, so a name with capitals finds nothing. A repeated header gives one
// entry per occurrence, in the order received.
QList<QByteArray> Request::values(const QByteArray &lowerName) const {
  QList<QByteArray> out;
  for (const auto &[name, value] : headers) {
    if (name == lowerName) out.append(value);
  }
  return out;
}

HeadParse parseRequestHead(const QByteArray &buffer) {
  HeadParse result;
  const qsizetype end = buffer.indexOf("\r\n\r\n");
  if (end < 0) {
    result.status = buffer.size() > kMaxRequestHeadBytes ? HeadStatus::malformed : HeadStatus::incomplete;
    return result;
  }
  if (end + 4 > kMaxRequestHeadBytes) {
    result.status = HeadStatus::malformed;
    return result;
  }
  result.consumed = end + 4;
  // Set in advance so that each early return below rejects the head; only the end of the function
  // changes it to complete.
  result.status = HeadStatus::malformed;
  const QList<QByteArray> lines = buffer.left(end).split('\n');
  if (lines.size() - 1 > kMaxHeaderLines) return result;
  QList<QByteArray> trimmedLines;
  for (const QByteArray &raw : lines) {
    // The cut at end took the last line's CR away, so that line alone may lack one; a bare LF
    // elsewhere rejects the head.
    if (!raw.endsWith('\r') && &raw != &lines.last()) return result;
    QByteArray line = raw.endsWith('\r') ? raw.chopped(1) : raw;
    if (line.contains('\r')) return result;
    trimmedLines.append(line);
  }
  const QList<QByteArray> parts = trimmedLines.first().split(' ');
  if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty() || hasControl(parts[1])) return result;
  const QByteArray &version = parts[2];
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return result;
  Request &request = result.request;
  request.method = parts[0];
  request.target = parts[1];
  bool closeAsked = false;
  bool keepAliveAsked = false;
  for (qsizetype i = 1; i < trimmedLines.size(); ++i) {
    const QByteArray &line = trimmedLines[i];
    const qsizetype colon = line.indexOf(':');
    // Zero means an empty name. The name is not trimmed, so "Host : x" and lines that begin with a
    // space fail as well.
    if (colon <= 0) return result;
    const QByteArray name = line.left(colon);
    if (!isToken(name)) return result;
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (hasControl(value)) return result;
    const QByteArray lower = name.toLower();
    request.headers.append({lower, value});
    if (lower == "connection") {
      for (const QByteArray &option : value.split(',')) {
        const QByteArray o = option.trimmed().toLower();
        if (o == "close") closeAsked = true;
        if (o == "keep-alive") keepAliveAsked = true;
      }
    } else if (lower == "transfer-encoding") {
      request.declaresBody = true;
    } else if (lower == "content-length") {
      // Compared as text: "00" or an empty value also counts as a declared body.
      if (value != "0") request.declaresBody = true;
    }
  }
  // HTTP/1.1 persists unless told to close, HTTP/1.0 must ask for it; close wins when both options
  // are sent.
  request.keepAliveRequested = version == "HTTP/1.1" ? !closeAsked : (keepAliveAsked && !closeAsked);
  result.status = HeadStatus::complete;
  return result;
}

std::optional<std::pair<qint64, qint64>> resolveRange(const QList<QByteArray> &rangeValues, qint64 logicalLength) {
  if (rangeValues.size() != 1) return std::nullopt;
  const QByteArray &value = rangeValues.first();
  if (value.contains(',')) return std::nullopt;
  static const QRegularExpression pattern(QStringLiteral("\\Abytes=([0-9]*)-([0-9]*)\\z"));
  const auto match = pattern.match(QString::fromLatin1(value));
  if (!match.hasMatch()) return std::nullopt;
  const QString first = match.captured(1);
  const QString second = match.captured(2);
  if (first.isEmpty() && second.isEmpty()) return std::nullopt;
  if (!first.isEmpty()) {
    const auto start = parseDecimal(first);
    if (!start || *start >= logicalLength) return std::nullopt;
    if (second.isEmpty()) return std::pair{*start, logicalLength};
    const auto last = parseDecimal(second);
    if (!last || *last < *start) return std::nullopt;
    // The inclusive last byte becomes an exclusive end. With length 1000, 0-499 gives [0, 500) and
    // 900-5000 gives [900, 1000). Clamping first keeps the + 1 from overflowing.
    return std::pair{*start, std::min(*last, logicalLength - 1) + 1};
  }
  const auto n = parseDecimal(second);
  if (!n || *n < 1) return std::nullopt;
  // Suffix form, the last n bytes: with length 1000, -200 gives [800, 1000) and -5000 the whole
  // [0, 1000).
  return std::pair{logicalLength - std::min(*n, logicalLength), logicalLength};
}

}  // namespace qf::playback_http
