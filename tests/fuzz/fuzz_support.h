#pragma once
// What every fuzz target shares: one QCoreApplication for the process, a silent Qt message handler
// (targets print nothing), a fixed hash seed so two runs of one input take the same paths, a private
// scratch folder, and the check that turns a broken invariant into a crash libFuzzer reports.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace qf::fuzz {

// Call from LLVMFuzzerInitialize (or first thing in a target): idempotent.
void initializeFuzzProcess();

// A folder private to this process, removed at exit; in memory (/dev/shm) where there is one.
const QString &scratchDirectory();

inline QByteArray bytesOf(const std::uint8_t *data, std::size_t size) {
  return QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

// Writes `bytes` to `path`, replacing it; a failure is a fault of the harness, so it traps.
void writeScratchFile(const QString &path, const QByteArray &bytes);

}  // namespace qf::fuzz

// A property of the parser that must hold for every input; libFuzzer records the input that breaks it.
#define QF_FUZZ_CHECK(condition)        \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (false)
