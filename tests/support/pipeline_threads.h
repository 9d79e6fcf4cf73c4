#pragma once
// Counts this process's threads by the name each one carries (the chunk pipeline's workers, the
// flushing thread of a write, the network thread of an HTTP client), so that a test can show that
// every one of them has ended.
#include "core/chunk_pipeline.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace qf::testing {

inline int threadsNamed(const char *name) {
  int count = 0;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) ++count;
  }
  return count;
}

// Whether this process comes to have `count` threads of that name; a thread names itself as it
// starts and leaves the task list a moment after its join returns, so this waits a generous while.
inline bool threadsNamedBecome(const char *name, int count) {
  QDeadlineTimer deadline(10'000);
  while (threadsNamed(name) != count) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(5);
  }
  return true;
}

inline int pipelineThreads() { return threadsNamed(kChunkPassThreadName); }
inline bool pipelineThreadsBecome(int count) { return threadsNamedBecome(kChunkPassThreadName, count); }

// The thread a QNetworkAccessManager starts for its first request, by the name the kernel keeps (its
// first 15 characters).
inline constexpr char kNetworkAccessThreadName[] = "QNetworkAccessM";
inline int networkAccessThreads() { return threadsNamed(kNetworkAccessThreadName); }
inline bool networkAccessThreadsBecome(int count) { return threadsNamedBecome(kNetworkAccessThreadName, count); }

}  // namespace qf::testing
