// Feeds the playback server's request head reader bytes as a client could send them, then resolves
// the head's range values against a few logical lengths. A head that reads complete must read the same
// when more bytes follow it, and read incomplete when its last byte is still missing (the server reads
// a growing buffer); a resolved range always lies inside the logical length and is never empty.
#include "fuzz_support.h"
#include "storage/playback/playback_http.h"

#include <limits>

namespace {

using namespace qf::playback_http;

bool sameHead(const HeadParse &a, const HeadParse &b) {
  return a.status == b.status && a.consumed == b.consumed && a.request.method == b.request.method &&
         a.request.target == b.request.target && a.request.keepAliveRequested == b.request.keepAliveRequested &&
         a.request.declaresBody == b.request.declaresBody && a.request.headers == b.request.headers;
}

void checkRanges(const QList<QByteArray> &values) {
  for (const qint64 length :
       {qint64{1}, qint64{2}, qint64{1000}, qint64{1} << 36, std::numeric_limits<qint64>::max()}) {
    const auto range = resolveRange(values, length);
    if (!range) continue;
    QF_FUZZ_CHECK(range->first >= 0);
    QF_FUZZ_CHECK(range->first < range->second);
    QF_FUZZ_CHECK(range->second <= length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray buffer = qf::fuzz::bytesOf(data, size);
  const HeadParse head = parseRequestHead(buffer);
  if (head.status == HeadStatus::incomplete) {
    QF_FUZZ_CHECK(head.consumed == 0);
    return 0;
  }
  if (head.status == HeadStatus::malformed) return 0;

  QF_FUZZ_CHECK(head.consumed >= 4 && head.consumed <= buffer.size());
  QF_FUZZ_CHECK(buffer.mid(head.consumed - 4, 4) == "\r\n\r\n");
  QF_FUZZ_CHECK(sameHead(parseRequestHead(buffer + QByteArray("GET / HTTP/1.1\r\n\r\n")), head));
  QF_FUZZ_CHECK(parseRequestHead(buffer.left(head.consumed - 1)).status == HeadStatus::incomplete);
  for (const auto &[name, value] : head.request.headers) {
    QF_FUZZ_CHECK(name == name.toLower());
    QF_FUZZ_CHECK(value == value.trimmed());
  }
  checkRanges(head.request.values("range"));
  // The range grammar also sees values no head reader produced (commas, several values).
  checkRanges({buffer.left(head.consumed - 4)});
  return 0;
}
