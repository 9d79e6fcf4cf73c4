#pragma once
// Small file helpers shared by the archive tests: deterministic content, whole-file reads and
// writes, and listings of what a folder holds.
#include "support/sha256_hex.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace qf::testing {

inline QByteArray patternBytes(std::int64_t length, std::uint8_t seed) {
  QByteArray bytes(static_cast<qsizetype>(length), Qt::Uninitialized);
  std::uint32_t state = 0x9E3779B9u ^ seed;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

inline void writeFile(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

inline QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry below a folder (hidden ones too), as relative paths, sorted.
inline QStringList treeOf(const QString &root) {
  QStringList out;
  QDir dir(root);
  const auto entries =
      dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo &info : entries) {
    out.append(info.fileName());
    if (info.isDir() && !info.isSymLink()) {
      for (const QString &child : treeOf(info.absoluteFilePath()))
        out.append(info.fileName() + QLatin1Char('/') + child);
    }
  }
  out.sort();
  return out;
}

}  // namespace qf::testing
