#pragma once
// The data phase of an archive extraction as a three-stage pipeline: one thread reads each data
// record, checks its header and opens it in place (so nothing leaves it unauthenticated); one
// hashes the plaintext of each entry; one writes each entry into its own new file of the
// extraction transaction, flushes it, and checks its length and digest. Six record buffers are in
// flight at most. The checks and their failures are those of a single pass, and the first failure
// in entry order is the one reported. The archive file and cipher belong to the reading thread
// and the hook to the writing thread until the pipeline is destroyed, which stops and joins all.
#include "storage/archive/archive_record_pipeline.h"
#include "storage/archive/archive_step_hook.h"
#include "storage/archive/portable_archive_codec.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <vector>

namespace qf {
class AesGcm;
class LocalFile;
}

namespace qf::archive_pipeline {

struct ExtractSource {
  QByteArray header;
  QByteArray noncePrefix;
  std::uint32_t chunkSize = 0;
  std::int64_t firstSequence = 1;
  AesGcm *cipher = nullptr;
  LocalFile *archive = nullptr;
};

struct ExtractTarget {
  QString stagingRoot;  // canonical
  QString directory;    // the extraction transaction directory
  ArchiveStepHook hook;
};

class ArchiveExtractPipeline {
 public:
  ArchiveExtractPipeline(std::vector<archive_codec::ManifestEntry> entries, ExtractSource source, ExtractTarget target);

  // Resumes once entry `index` is in its file, flushed and checked; rethrows the failure that
  // stopped the extraction at or before it.
  QCoro::Task<> entryExtracted(std::size_t index) { return pipeline_.entryFinished(index); }

 private:
  void readAndOpen();
  void readEntry(std::size_t index, std::int64_t firstSequence);
  void hash();
  void write();

  std::vector<archive_codec::ManifestEntry> entries_;
  ExtractSource source_;
  ExtractTarget target_;
  RecordPipeline pipeline_;  // last: its threads stop before the members they use go
};

}  // namespace qf::archive_pipeline
