#pragma once
// Counts this process's threads by the name each one carries (the chunk pipeline's workers, the
// flushing thread of a write, the network thread of an HTTP client), so that a test can show that
// every one of them has ended, or every one that was not there before it began.
#include "core/chunk_pipeline.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <set>

namespace qf::testing {

// The ids of this process's threads of that name.
inline std::set<QString> threadIdsNamed(const char *name) {
  std::set<QString> ids;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) ids.insert(task);
  }
  return ids;
}
inline int threadsNamed(const char *name) { return static_cast<int>(threadIdsNamed(name).size()); }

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

// Whether every thread of that name comes to be one of `earlier`, the ones there were before the
// threads watched could start. One of them may be ending still (an earlier test's, where the suites of
// a binary run in one process) and goes when it will, so a count taken then is no baseline.
inline bool threadsNamedBecomeAmong(const char *name, const std::set<QString> &earlier) {
  QDeadlineTimer deadline(10'000);
  for (;;) {
    const std::set<QString> now = threadIdsNamed(name);
    if (std::includes(earlier.begin(), earlier.end(), now.begin(), now.end())) return true;
    if (deadline.hasExpired()) return false;
    QThread::msleep(5);
  }
}

inline int pipelineThreads() { return threadsNamed(kChunkPassThreadName); }
inline bool pipelineThreadsBecome(int count) { return threadsNamedBecome(kChunkPassThreadName, count); }

// The thread a QNetworkAccessManager starts for its first request, by the name the kernel keeps (its
// first 15 characters).
inline constexpr char kNetworkAccessThreadName[] = "QNetworkAccessM";
inline std::set<QString> networkAccessThreadIds() { return threadIdsNamed(kNetworkAccessThreadName); }
inline bool networkAccessThreadsBecomeAmong(const std::set<QString> &earlier) {
  return threadsNamedBecomeAmong(kNetworkAccessThreadName, earlier);
}

}  // namespace qf::testing
