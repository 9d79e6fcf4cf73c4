/*
 * Turns the text of the capture journal into checked records, and records back into JSON. Decoding
 * goes from the outside in: size, strict JSON, exact key sets, then the objects themselves. The
 * rules for single values live in the constructors, so a record built in code meets the same rules
 * as one that was read. Constructors report invalidInput, and decode turns that into
 * manifestCorrupt, so its callers see one failure code for a bad journal.
 */
#include "storage/library/media_capture_reservation_journal.h"

#include "core/json_fields.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "storage/library/media_library_records.h"

#include <QRegularExpression>
#include <QSet>

namespace qf {

namespace {

void require(bool condition) {
  if (!condition) throw MediaLibraryException(MediaLibraryFailureCode::invalidInput);
}

[[noreturn]] void corruptJournal() { throw MediaLibraryException(MediaLibraryFailureCode::manifestCorrupt); }

// hasMatch is also true for a match inside the text, so each pattern must anchor itself. The
// patterns here use \A and \z, because $ would also accept a newline at the end.
bool matches(const QString &text, const char *pattern) {
  const QRegularExpression expression(QString::fromLatin1(pattern));
  return expression.match(text).hasMatch();
}

// The pattern settles the spelling: no plus sign, no leading zeros and no "-0". The conversion
// settles the range: 9223372036854775807 passes, while 9223372036854775808 also has 19 digits and
// fits the pattern but overflows and is refused.
bool isSigned64Decimal(const QString &text) {
  if (!matches(text, "\\A(?:0|-?[1-9][0-9]{0,18})\\z")) return false;
  bool ok = false;
  text.toLongLong(&ok);
  return ok;
}

}  // namespace

MediaCaptureFileIdentity::MediaCaptureFileIdentity(QString deviceHex, QString inodeHex, QString birthSeconds,
                                                   qint64 birthNanoseconds)
    : deviceHex_(std::move(deviceHex)),
      inodeHex_(std::move(inodeHex)),
      birthSeconds_(std::move(birthSeconds)),
      birthNanoseconds_(birthNanoseconds) {
  // The checks read the members, because the parameters have been moved from by now.
  require(matches(deviceHex_, "\\A[0-9a-f]{16}\\z"));
  require(matches(inodeHex_, "\\A[0-9a-f]{16}\\z"));
  require(isSigned64Decimal(birthSeconds_));
  // 999999999 is the last nanosecond within a second; one more would have to be carried into
  // birthSeconds_.
  require(birthNanoseconds_ >= 0 && birthNanoseconds_ <= 999'999'999);
}

// The seconds are written as a string and the nanoseconds as a number. decode asks for exactly
// these types, so the two must change together.
Json MediaCaptureFileIdentity::toJson() const {
  Json out = Json::object();
  out["deviceHex"] = deviceHex_.toStdString();
  out["inodeHex"] = inodeHex_.toStdString();
  out["birthSeconds"] = birthSeconds_.toStdString();
  out["birthNanoseconds"] = birthNanoseconds_;
  return out;
}

bool MediaCaptureReservationRecord::isValidNonce(const QString &nonce) {
  // 22 characters carry 132 bits, but 16 bytes need only 128. The last four bits are spare, which
  // is why one value could be spelled in several ways.
  if (!matches(nonce, "\\A[A-Za-z0-9_-]{22}\\z")) return false;
  // Two padding signs bring the text to 24 characters, six whole groups of four. The strict option
  // makes a bad character an error where the default would skip it.
  const auto decoded =
      QByteArray::fromBase64Encoding((nonce + QStringLiteral("==")).toLatin1(),
                                     QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != 16) return false;
  // Encoding again refuses the other spellings. 21 times "A" followed by "B" stands for the same
  // 16 zero bytes as 22 times "A", but the encoder yields the latter, so the former is not valid.
  // This keeps the comparison of nonces as text reliable.
  return QString::fromLatin1(
             decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) == nonce;
}

MediaCaptureReservationRecord::MediaCaptureReservationRecord(MediaAssetReservation reservation,
                                                             QString reservationNonce,
                                                             std::optional<MediaCaptureFileIdentity> createdIdentity)
    : reservation_(std::move(reservation)),
      reservationNonce_(std::move(reservationNonce)),
      createdIdentity_(std::move(createdIdentity)) {
  // toJson relies on this check: it writes "clip" and "mp4" as constants without asking the
  // reservation.
  require(reservation_.kind() == MediaLibraryKind::clip && reservation_.extension() == QLatin1String("mp4"));
  require(isValidNonce(reservationNonce_));
}

Json MediaCaptureReservationRecord::toJson() const {
  Json out = Json::object();
  out["id"] = reservation_.id().toStdString();
  out["kind"] = "clip";
  out["originalExtension"] = "mp4";
  out["reservationNonce"] = reservationNonce_.toStdString();
  // The phase is not stored but follows from the identity, so a written record cannot claim a
  // phase that its fields contradict.
  out["phase"] = createdIdentity_ ? "created" : "intent";
  if (createdIdentity_) out["createdIdentity"] = createdIdentity_->toJson();
  return out;
}

QString MediaCaptureReservationRecord::toString() const {
  return QStringLiteral("MediaCaptureReservationRecord(created: ") +
         (createdIdentity_ ? QStringLiteral("true") : QStringLiteral("false")) +
         QStringLiteral(", fields: [REDACTED])");
}

MediaCaptureReservationJournal::MediaCaptureReservationJournal(QList<MediaCaptureReservationRecord> reservations)
    : reservations_(std::move(reservations)) {
  require(reservations_.size() <= kMaxRecords);
  QSet<QString> ids;
  QSet<QString> nonces;
  for (const auto &record : reservations_) {
    // Ids and nonces must each be distinct by themselves. Two records with different ids but one
    // nonce fail as well.
    require(!ids.contains(record.reservation().id()) && !nonces.contains(record.reservationNonce()));
    ids.insert(record.reservation().id());
    nonces.insert(record.reservationNonce());
  }
}

QString MediaCaptureReservationJournal::toString() const {
  return QStringLiteral("MediaCaptureReservationJournal(count: %1, fields: [REDACTED])").arg(reservations_.size());
}

MediaCaptureReservationJournal MediaCaptureReservationJournal::decode(const std::optional<QString> &text) {
  if (!text) return MediaCaptureReservationJournal();
  try {
    const QByteArray utf8 = text->toUtf8();
    // The cap counts UTF-8 bytes, not the UTF-16 units of the QString, and is applied before the
    // parser does any work.
    if (utf8.size() > media_records::kCaptureReservationsCap) corruptJournal();
    const auto fail = [] { corruptJournal(); };
    const auto root = parseStrictJson(utf8);
    if (!root) corruptJournal();
    requireExactKeys(*root, {"version", "reservations"}, fail);
    if (requireField<qint64>(*root, "version", fail) != 1) corruptJournal();
    const Json &list = requireField<JsonArray>(*root, "reservations", fail);
    // The count is tested here too, so that an overlong list is refused before a single record is
    // built.
    if (list.size() > static_cast<size_t>(kMaxRecords)) corruptJournal();
    QList<MediaCaptureReservationRecord> records;
    for (const Json &element : list) {
      // The phase is read first because it decides which keys are allowed. An "intent" with a
      // createdIdentity is corrupt, and so is a "created" without one.
      const QString phase = requireField<QString>(element, "phase", fail);
      const bool created = phase == QLatin1String("created");
      if (!created && phase != QLatin1String("intent")) corruptJournal();
      if (created) {
        requireExactKeys(element, {"id", "kind", "originalExtension", "reservationNonce", "phase", "createdIdentity"},
                         fail);
      } else {
        requireExactKeys(element, {"id", "kind", "originalExtension", "reservationNonce", "phase"}, fail);
      }
      const QString id = requireField<QString>(element, "id", fail);
      const QString kind = requireField<QString>(element, "kind", fail);
      const QString extension = requireField<QString>(element, "originalExtension", fail);
      const QString nonce = requireField<QString>(element, "reservationNonce", fail);
      if (kind != QLatin1String("clip") || extension != QLatin1String("mp4")) corruptJournal();
      std::optional<MediaCaptureFileIdentity> identity;
      if (created) {
        const Json &object = requireField<JsonObject>(element, "createdIdentity", fail);
        requireExactKeys(object, {"deviceHex", "inodeHex", "birthSeconds", "birthNanoseconds"}, fail);
        identity.emplace(requireField<QString>(object, "deviceHex", fail),
                         requireField<QString>(object, "inodeHex", fail),
                         requireField<QString>(object, "birthSeconds", fail),
                         requireField<qint64>(object, "birthNanoseconds", fail));
      }
      // The path is not in the journal; it is derived from the id, so for id "x" it is
      // "media/x.mp4".
      MediaAssetReservation reservation(id, MediaLibraryKind::clip, QStringLiteral("mp4"),
                                        QStringLiteral("media/") + id + QStringLiteral(".mp4"));
      records.append(MediaCaptureReservationRecord(std::move(reservation), nonce, std::move(identity)));
    }
    return MediaCaptureReservationJournal(std::move(records));
  } catch (const MediaLibraryException &) {
    // Failures raised by corruptJournal inside the try block also pass through here and leave with
    // the same code. What changes is invalidInput from a constructor, which would otherwise look
    // like a mistake of the caller.
    corruptJournal();
  } catch (const std::exception &) {
    corruptJournal();
  }
}

}  // namespace qf
