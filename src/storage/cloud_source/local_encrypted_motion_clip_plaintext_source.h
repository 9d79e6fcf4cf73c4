#pragma once
// A committed motion clip of the local library as the plaintext of a cloud upload, read straight
// from its encrypted container: nothing is decrypted to disk. The resolver pins the clip with a read
// lease and checks it is the clip the motion event was bound to; the source opens one validated read
// session and its reader decrypts the clip range by range. The lease is released exactly once, by
// whichever close (the reader's or the source's) gets there first. Failures are
// MediaLibraryException. UI thread only.
#include "domain/media/media_library_item.h"
#include "storage/cloud_media/cloud_event_plaintext.h"

#include <memory>
#include <optional>

namespace qf {

class IoEncryptedMediaAssetProtector;
class LocalMediaLibrary;

// The fields of a motion event's cloud binding that name the clip it was bound to.
struct MotionClipCloudBinding {
  QString cameraId;
  std::int64_t cameraRevision = 0;
  QDateTime occurredAtUtc;
};

// Whether a library item may leave the device as the clip of this motion event.
bool isCloudEligibleMotionClip(const MediaLibraryItem &item, const MotionClipCloudBinding &handle);

namespace detail {
struct MotionClipSourceState;
}

class LocalEncryptedMotionClipPlaintextSource final : public ReleasableCloudEventPlaintextSource {
 public:
  explicit LocalEncryptedMotionClipPlaintextSource(std::shared_ptr<detail::MotionClipSourceState> state);
  ~LocalEncryptedMotionClipPlaintextSource() override;

  const CloudEventPlaintextDescriptor &descriptor() const override;
  QCoro::Task<std::shared_ptr<CloudEventPlaintextReader>> open() override;
  QCoro::Task<> close() override;
  // The id of the clip the source holds a read lease on; nothing once the lease was released.
  std::optional<QString> leasedItemId() const;
  QString toString() const { return QStringLiteral("LocalEncryptedMotionClipPlaintextSource(fields: [REDACTED])"); }

 private:
  std::shared_ptr<detail::MotionClipSourceState> state_;
};

class LocalEncryptedMotionClipPlaintextSourceResolver {
 public:
  LocalEncryptedMotionClipPlaintextSourceResolver(LocalMediaLibrary *library, IoEncryptedMediaAssetProtector *protector)
      : library_(library), protector_(protector) {}

  // The lease's own failures pass unchanged (assetMissing, ...); an ineligible or unexpected item
  // is assetIntegrityFailed. The lease is released before any failure after it was taken.
  QCoro::Task<std::unique_ptr<LocalEncryptedMotionClipPlaintextSource>> resolve(
      QString localMediaItemId, MotionClipCloudBinding handle, std::optional<MediaLibraryItem> expectedItem = {});

 private:
  LocalMediaLibrary *library_;
  IoEncryptedMediaAssetProtector *protector_;
};

}  // namespace qf
