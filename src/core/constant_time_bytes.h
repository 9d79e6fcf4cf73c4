#pragma once
// Comparison and erasure of secret bytes. Comparisons touch every index of the longer input and
// never exit early, so their running time depends only on the lengths.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <span>

namespace qf {

bool constantTimeBytesEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constantTimeBytesEqual(const QByteArray &a, const QByteArray &b);
bool constantTimeTextEqual(const QString &a, const QString &b);

// Overwrites every byte with 0; the compiler may not drop the stores.
void eraseBytes(std::span<std::uint8_t> bytes);
void eraseBytes(QByteArray &bytes);
void eraseBytes(std::string &bytes);

}  // namespace qf
