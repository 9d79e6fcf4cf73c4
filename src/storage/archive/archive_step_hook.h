#pragma once
// Observation points of archive operations, so tests can stop a process at each durable step and
// prove that scavenging recovers. The product passes no hook.
#include <functional>

namespace qf {

enum class ArchiveStep {
  transactionMarkerWritten,
  transactionDirectoryCreated,
  pendingFileCreated,
  recordWritten,
  pendingFileFlushed,
  archivePublished,
  extractedFileWritten,
  transactionDirectoryDeleted,
  transactionMarkerDeleted,
};

using ArchiveStepHook = std::function<void(ArchiveStep)>;

}  // namespace qf
