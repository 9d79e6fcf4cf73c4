#pragma once
// Counts the chunk pipeline workers of this process by the name each one carries, so that a test
// can show that every worker of a finished or failed pipeline has ended.
#include "core/chunk_pipeline.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace qf::testing {

inline int pipelineThreads() {
  int count = 0;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == kChunkPassThreadName) ++count;
  }
  return count;
}

// Whether this process comes to have `count` pipeline workers; a worker names itself as it starts
// and leaves the task list a moment after its join returns, so this waits a generous while.
inline bool pipelineThreadsBecome(int count) {
  QDeadlineTimer deadline(10'000);
  while (pipelineThreads() != count) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(5);
  }
  return true;
}

}  // namespace qf::testing
