#pragma once
// The data phase of an archive export as a two-stage pipeline: one thread opens each source in
// turn, reads it a chunk at a time and hashes it; another seals each chunk in place as the next
// data record and writes it to the pending file. Four chunk buffers are in flight at most. Every
// check of a single pass stays: a source that changed type, length, end or digest fails with
// sourceChanged, a read error with sourceReadFailed, a write error with destinationUnavailable,
// and the first failure in entry order is the one reported. The cipher, pending file and hook
// belong to the writing thread until the pipeline is destroyed, which stops and joins both.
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

struct ExportSource {
  QString file;  // absolute
  archive_codec::ManifestEntry manifest;
};

struct ExportTarget {
  QByteArray header;
  QByteArray noncePrefix;
  std::uint32_t chunkSize = 0;
  std::int64_t firstSequence = 1;
  AesGcm *cipher = nullptr;
  LocalFile *pending = nullptr;
  ArchiveStepHook hook;
};

class ArchiveExportPipeline {
 public:
  ArchiveExportPipeline(std::vector<ExportSource> sources, ExportTarget target);

  // Resumes once every record of source `index` is written and its checks passed; rethrows the
  // failure that stopped the export at or before it.
  QCoro::Task<> entryWritten(std::size_t index) { return pipeline_.entryFinished(index); }

 private:
  void readSources();
  void readSource(std::size_t index);
  void sealAndWrite();

  std::vector<ExportSource> sources_;
  ExportTarget target_;
  RecordPipeline pipeline_;  // last: its threads stop before the members they use go
};

}  // namespace qf::archive_pipeline
