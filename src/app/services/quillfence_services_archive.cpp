// The media runtime's portable archive entry points: the archive service and the export-root
// registry of the media context, with the context's archive staging root.
#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services_media.h"

namespace qf {
namespace {

// A given list is used as it stands, so an empty one means no items, while a missing one means the
// whole library: with a, b and c stored, nullopt gives those three in the order listItems returns
// them. The estimate and the export both choose through here, so they agree on what a missing list
// covers.
QCoro::Task<QStringList> idsOrEveryItem(detail::QuillfenceMediaContext *context, std::optional<QStringList> ids) {
  if (ids) co_return *ids;
  QStringList all;
  for (const MediaLibraryItem &item : co_await context->library->listItems()) all.append(item.id());
  co_return all;
}

}  // namespace

QCoro::Task<LocalMediaLibraryPortableExportEstimate> QuillfenceMediaRuntime::estimatePortableMediaArchiveExport(
    std::optional<QStringList> ids) {
  detail::QuillfenceMediaContext *context = co_await obtainMediaContext();
  const QStringList chosen = co_await idsOrEveryItem(context, std::move(ids));
  // Listing may have suspended long enough for the root to be disposed, so the lifetime is checked
  // again before the archive service is reached through the context pointer.
  lifetime_->requireLive();
  co_return co_await context->archiveService->estimateExportItems(chosen);
}

QCoro::Task<LocalMediaLibraryPortableExportResult> QuillfenceMediaRuntime::exportPortableMediaArchive(
    QString destination, QString passphrase, std::optional<QStringList> ids, PortableArchiveControlHandle control) {
  detail::QuillfenceMediaContext *context = co_await obtainMediaContext();
  const QStringList chosen = co_await idsOrEveryItem(context, std::move(ids));
  lifetime_->requireLive();
  // The chosen ids stay a local of this frame, alive until the awaited export ends; the
  // destination, passphrase and control are moved on because nothing here needs them again.
  co_return co_await context->archiveService->exportItems(context->stagingRoot, std::move(destination), chosen,
                                                          std::move(passphrase), std::move(control));
}

// An import takes no selection, so nothing is awaited between obtaining the context and calling
// the service.
QCoro::Task<LocalMediaLibraryPortableImportResult> QuillfenceMediaRuntime::importPortableMediaArchive(
    QString archive, QString passphrase, PortableArchiveControlHandle control) {
  detail::QuillfenceMediaContext *context = co_await obtainMediaContext();
  co_return co_await context->archiveService->importArchive(context->stagingRoot, std::move(archive),
                                                            std::move(passphrase), std::move(control));
}

QCoro::Task<PortableArchiveExportRoots> QuillfenceMediaRuntime::loadPortableArchiveExportRoots() {
  detail::QuillfenceMediaContext *context = co_await obtainMediaContext();
  co_return co_await context->exportRoots->load();
}

QCoro::Task<PortableArchiveExportRoots> QuillfenceMediaRuntime::rememberPortableArchiveExportRoot(QString root) {
  detail::QuillfenceMediaContext *context = co_await obtainMediaContext();
  co_return co_await context->exportRoots->remember(std::move(root));
}

}  // namespace qf
