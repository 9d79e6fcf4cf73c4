#pragma once
// The ciphertext cache of cloud uploads: one owner-only directory "cloud-event-cache" under the
// media root, one file "e_<handle>.qfc" per journal binding (the handle: 43 base64url characters).
// Reconciling deletes every file of that exact name form whose handle is not kept; nothing else in
// the directory is touched. UI thread only.
#include <QSet>
#include <QString>

namespace qf {

class CloudEventCiphertextCache {
 public:
  explicit CloudEventCiphertextCache(QString mediaRoot);
  // The file of one binding; creates the directory (0700) when it is missing. std::runtime_error
  // when the directory cannot be made, std::invalid_argument for a value that is not a handle.
  QString fileFor(const QString &handleValue) const;
  // Deletes the cache files of every handle not in `keep`; std::runtime_error when one remains.
  void reconcile(const QSet<QString> &keep) const;
  QString directory() const;

 private:
  QString mediaRoot_;
};

}  // namespace qf
