#pragma once
// The small HTTP/1.1 request reader and range grammar of the loopback playback server. Pure
// functions over bytes; no sockets.
#include <QByteArray>
#include <QList>

#include <optional>
#include <utility>

namespace qf::playback_http {

// Upper bound of one request head (request line and header lines).
inline constexpr qsizetype kMaxRequestHeadBytes = 16 * 1024;
inline constexpr int kMaxHeaderLines = 100;

struct Request {
  QByteArray method;
  QByteArray target;  // the request target exactly as sent
  bool keepAliveRequested = false;
  bool declaresBody = false;                         // content-length above 0 or a transfer coding
  QList<std::pair<QByteArray, QByteArray>> headers;  // names lower-cased, values trimmed

  QList<QByteArray> values(const QByteArray &lowerName) const;
};

enum class HeadStatus { incomplete, complete, malformed };

struct HeadParse {
  HeadStatus status = HeadStatus::incomplete;
  Request request;
  qsizetype consumed = 0;  // bytes of the buffer that the head took
};

// Reads one request head from the front of `buffer`.
HeadParse parseRequestHead(const QByteArray &buffer);

// [start, end) of a logical length, or nothing when the header values do not resolve.
std::optional<std::pair<qint64, qint64>> resolveRange(const QList<QByteArray> &rangeValues, qint64 logicalLength);

}  // namespace qf::playback_http
