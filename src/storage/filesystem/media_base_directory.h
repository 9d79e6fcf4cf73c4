#pragma once
// The media base directory: the application-support directory, created if missing and made
// owner-only (0700). It is resolved once per process; every later call gets that first result
// (or its failure), whatever resolver it passes. UI thread.
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>

namespace qf {

// State error of the media base directory and media root preparation.
class MediaStorageStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class QuillfenceMediaBaseDirectoryResolver {
 public:
  using DirectoryProvider = std::function<QCoro::Task<QString>()>;
  // Without a provider, the platform's application-support directory (QStandardPaths).
  explicit QuillfenceMediaBaseDirectoryResolver(DirectoryProvider provider = {});
  // Throws MediaStorageStateError("Application support storage is unavailable.") when the file
  // layer fails; other errors pass unchanged.
  QCoro::Task<QString> resolve() const;

 private:
  DirectoryProvider provider_;
};

QCoro::Task<QString> getQuillfenceMediaBaseDirectory(
    std::optional<QuillfenceMediaBaseDirectoryResolver> resolver = std::nullopt);

// The media root's name inside the base directory.
inline constexpr char kQuillfenceMediaRootName[] = "quillfence-media-v1";

}  // namespace qf
