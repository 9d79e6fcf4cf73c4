/*
 * Probes a media root for signs of encrypted media and brings the media context to rest. The probe
 * goes from file names to the journal to the manifest and stops at the first sign, so the manifest
 * is parsed last. Whatever it finds but cannot interpret counts as evidence. Closing waits for
 * work that uses the library before it closes the protector.
 */
#include "app/services/quillfence_media_context.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace qf::detail {

namespace {

// An item without storageProtection is no evidence, but a JSON null there is, since null is not
// undefined and differs from legacy_plaintext. A string encryptionKeyId decides first, even beside
// legacy_plaintext.
bool manifestItemIsEvidence(const QJsonValue &item) {
  if (!item.isObject()) return true;
  const QJsonObject object = item.toObject();
  if (object.value(QLatin1String("encryptionKeyId")).isString()) return true;
  const QJsonValue protection = object.value(QLatin1String("storageProtection"));
  if (protection.isUndefined()) return false;
  return protection != QJsonValue(QStringLiteral("legacy_plaintext"));
}

}  // namespace

QCoro::Task<bool> mediaRootHoldsEncryptedMedia(MediaLibraryFileSystem *fileSystem) {
  for (const QString &name : co_await fileSystem->listFileNames(QStringLiteral("media"))) {
    if (name.endsWith(QLatin1String(".qfm"))) co_return true;
  }
  for (const QString &name : co_await fileSystem->listFileNames(QStringLiteral("staging"))) {
    if (name.endsWith(QLatin1String(".qfm.part"))) co_return true;
  }
  if (co_await fileSystem->readTextFile(QStringLiteral("protection-journal.json"), kExistingMediaProbeReadLimit)) {
    co_return true;
  }
  const std::optional<QString> manifest =
      co_await fileSystem->readTextFile(QStringLiteral("manifest.json"), kExistingMediaProbeReadLimit);
  if (!manifest) co_return false;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(manifest->toUtf8(), &error);
  // An empty or cut-off manifest may have listed encrypted items, so it answers true; a missing
  // one answers false.
  if (error.error != QJsonParseError::NoError || !document.isObject()) co_return true;
  const QJsonValue items = document.object().value(QLatin1String("items"));
  if (!items.isArray()) co_return true;
  for (const QJsonValue &item : items.toArray()) {
    if (manifestItemIsEvidence(item)) co_return true;
  }
  co_return false;
}

QCoro::Task<> QuillfenceMediaContext::close() {
  std::exception_ptr first;
  if (archiveService) co_await archiveService->settle();
  try {
    co_await library->quiesce();
  } catch (...) {
    // Held rather than thrown, so that retention and the protector still get their turn. If the
    // protector fails too, this earlier error is the one rethrown.
    first = std::current_exception();
  }
  co_await retention->settle();
  try {
    co_await assetProtector->close();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace qf::detail
