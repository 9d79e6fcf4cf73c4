#pragma once
// An archive assembled byte by byte for tests, with the real key derivation and record cipher a
// reader uses: it writes whatever entry list it is given (repeated paths, paths that climb out,
// unsorted or oversized entries), which the archive writer refuses to make, so a reader and an
// import can be shown to refuse them. Written from the file layout, sharing no code with the writer.
#include "security/crypto/aes_gcm.h"
#include "security/crypto/argon2id.h"
#include "support/sha256_hex.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <cstdint>
#include <vector>

namespace qf::testing {

struct HandBuiltArchive {
  struct Entry {
    QString path;
    QByteArray bytes;
  };
  // Written in this order and not checked: a reader wants them sorted by path.
  std::vector<Entry> entries;
  std::uint32_t chunkSize = 65536;
  std::uint32_t memoryKiB = 8192;
  std::uint32_t iterations = 1;

  QByteArray bytes(const QString &passphrase) const {
    const QByteArray salt(16, '\x5a');
    const QByteArray noncePrefix("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    QByteArray header("QFPMA001");
    appendBigEndian<std::uint16_t>(header, 1);
    appendBigEndian<std::uint16_t>(header, 56);
    header.append('\x01').append('\x13').append('\x10').append('\x08');
    appendBigEndian<std::uint32_t>(header, memoryKiB);
    appendBigEndian<std::uint32_t>(header, iterations);
    appendBigEndian<std::uint16_t>(header, 1);
    appendBigEndian<std::uint32_t>(header, chunkSize);
    appendBigEndian<std::uint16_t>(header, 0);
    header.append(salt).append(noncePrefix);

    AesGcm cipher(argon2id(byteView(passphrase.normalized(QString::NormalizationForm_C).toUtf8()), byteView(salt),
                           Argon2idParameters{memoryKiB, iterations, 1}, 32));
    QByteArray out = header;
    const auto seal = [&](std::uint8_t type, std::uint32_t sequence, const QByteArray &plaintext) {
      QByteArray recordHeader;
      recordHeader.append(static_cast<char>(type)).append(3, '\0');
      appendBigEndian<std::uint32_t>(recordHeader, sequence);
      appendBigEndian<std::uint32_t>(recordHeader, static_cast<std::uint32_t>(plaintext.size()));
      QByteArray nonce = noncePrefix;
      appendBigEndian<std::uint32_t>(nonce, sequence);
      const QByteArray aad = QByteArray("quillfence-portable-media-archive-record-v1", 43)
                                 .append('\0')
                                 .append(header)
                                 .append(recordHeader);
      out.append(recordHeader).append(cipher.seal(byteView(nonce), byteView(aad), byteView(plaintext)));
    };

    seal(1, 0, manifest());
    std::uint32_t sequence = 1;
    for (const Entry &entry : entries) {
      for (qsizetype at = 0; at < entry.bytes.size(); at += chunkSize)
        seal(2, sequence++, entry.bytes.mid(at, chunkSize));
    }
    return out;
  }

  void writeTo(const QString &file, const QString &passphrase) const {
    QFile out(file);
    if (out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) out.write(bytes(passphrase));
  }

 private:
  template <typename T>
  static void appendBigEndian(QByteArray &to, T value) {
    char raw[sizeof(T)];
    qToBigEndian(value, raw);
    to.append(raw, sizeof(T));
  }

  // The compact manifest of the entries as given; quotes and backslashes escaped, nothing else.
  QByteArray manifest() const {
    std::int64_t records = 0;
    std::int64_t total = 0;
    QByteArray list;
    for (const Entry &entry : entries) {
      const std::int64_t count = (entry.bytes.size() + chunkSize - 1) / chunkSize;
      records += count;
      total += entry.bytes.size();
      QByteArray path = entry.path.toUtf8();
      path.replace('\\', "\\\\").replace('"', "\\\"");
      if (!list.isEmpty()) list.append(',');
      list.append("{\"p\":\"" + path + "\",\"l\":" + QByteArray::number(entry.bytes.size()) + ",\"h\":\"" +
                  sha256Hex(entry.bytes).toLatin1() + "\",\"c\":" + QByteArray::number(count) + "}");
    }
    return "{\"v\":1,\"z\":" + QByteArray::number(chunkSize) +
           ",\"n\":" + QByteArray::number(static_cast<qsizetype>(entries.size())) +
           ",\"r\":" + QByteArray::number(records) + ",\"b\":" + QByteArray::number(total) + ",\"e\":[" + list + "]}";
  }
};

}  // namespace qf::testing
