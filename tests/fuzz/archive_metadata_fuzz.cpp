// Feeds one decrypted metadata document of a portable archive (written by another installation) to
// its reader. Only the metadata refusal may escape; an accepted document lists 1 to 5,000 entries in
// index order, each within the reader's bounds, and encodes again to a document that reads back to
// the same entries and encodes to the same text.
#include "fuzz_support.h"
#include "storage/archive_service/portable_media_metadata.h"
#include "storage/staging/local_media_library_portable_archive_failure.h"

namespace {

bool sameEntries(const QList<qf::portable_media::PortableMediaMetadata> &a,
                 const QList<qf::portable_media::PortableMediaMetadata> &b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    const auto &x = a.at(i);
    const auto &y = b.at(i);
    if (x.assetPath != y.assetPath || x.kind != y.kind || x.trigger != y.trigger || x.cameraId != y.cameraId ||
        x.capturedAtUtc != y.capturedAtUtc || x.extension != y.extension || x.duration != y.duration ||
        x.byteLength != y.byteLength || x.sha256 != y.sha256)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace pm = qf::portable_media;
  const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  QList<pm::PortableMediaMetadata> entries;
  try {
    entries = pm::decodeMetadataDocument(bytes);
  } catch (const qf::LocalMediaLibraryPortableArchiveException &refusal) {
    QF_FUZZ_CHECK(refusal.failure() == qf::LocalMediaLibraryPortableArchiveFailure::metadataRejected);
    return 0;
  }
  QF_FUZZ_CHECK(!entries.isEmpty() && entries.size() <= pm::kMaxItems);
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const pm::PortableMediaMetadata &entry = entries.at(i);
    QF_FUZZ_CHECK(entry.assetPath == pm::assetPathFor(i, entry.extension));
    QF_FUZZ_CHECK(entry.byteLength >= 1 && entry.byteLength <= 21'474'836'480);
    QF_FUZZ_CHECK(entry.capturedAtUtc.isValid() && entry.capturedAtUtc.timeSpec() == Qt::UTC);
    QF_FUZZ_CHECK(entry.duration.has_value() == (entry.kind == qf::MediaLibraryKind::clip));
  }
  const QByteArray again = pm::encodeMetadataDocument(entries);
  const QList<pm::PortableMediaMetadata> reread = pm::decodeMetadataDocument(again);
  QF_FUZZ_CHECK(sameEntries(reread, entries));
  QF_FUZZ_CHECK(pm::encodeMetadataDocument(reread) == again);
  return 0;
}
