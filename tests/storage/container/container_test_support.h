/*
 * Gives the container tests inputs that are the same on every run, and the file and digest helpers
 * with which they prepare sources and examine stored bytes.
 */
#pragma once
// Small helpers of the container tests: a master key from fixed bytes and plaintext files.
#include "security/crypto/sha256.h"
#include "security/media_key/media_encryption_master_key.h"
#include "storage/container/encrypted_media_container.h"
#include "support/test_helpers.h"

#include <QFile>

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace qf::testing {

inline std::unique_ptr<MediaEncryptionMasterKey> fixedMasterKey(std::uint8_t fill = 0x11, std::uint8_t idFill = 0x22) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> id{};
  key.fill(fill);
  id.fill(idFill);
  return std::make_unique<MediaEncryptionMasterKey>(key, id);
}

// Deterministic, non-repeating within a chunk, so moved chunks are caught.
inline QByteArray patternedPlaintext(qsizetype length) {
  QByteArray bytes(length, Qt::Uninitialized);
  std::uint32_t state = 0x12345678;
  for (qsizetype i = 0; i < length; ++i) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat soon: the lowest byte has
    // a period of only 256.
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
inline void writeFile(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty, so check existence separately where that matters.
inline QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QString hexSha256(const QByteArray &bytes) { return QString::fromLatin1(sha256(bytes).toHex()); }

}  // namespace qf::testing
