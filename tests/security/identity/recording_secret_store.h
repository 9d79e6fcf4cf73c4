#pragma once
// A SecretStore in memory for the identity tests: every call suspends once (as the keychain does),
// counts itself, and can be told to fail or to answer reads with something else.
#include "platform/keychain/keychain.h"
#include "security/store/secret_store.h"

#include <QCoroTimer>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>

namespace qf::testing {

class RecordingSecretStore final : public SecretStore {
 public:
  QCoro::Task<std::optional<SecretBytes>> read(QString key) override {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    ++reads;
    if (failReads) throw std::runtime_error("keychain read failed");
    if (readOverride) co_return readOverride(key);
    const auto found = items.find(key);
    if (found == items.end()) co_return std::nullopt;
    co_return std::optional<SecretBytes>(found->second);  // a copy: the item stays
  }
  QCoro::Task<> write(QString key, SecretBytes value) override {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    ++writes;
    if (failWrites) throw std::runtime_error("keychain write failed");
    if (!dropWrites) items[key] = std::move(value);
  }
  QCoro::Task<> remove(QString key) override {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    ++removes;
    if (failRemoves) throw std::runtime_error("keychain delete failed");
    if (!dropRemoves) items.erase(key);
    // The delete took effect, but its answer came too late.
    if (timeOutRemoves) throw KeychainException(KeychainFailure::timedOut);
  }

  void putText(const QString &key, const QByteArray &text) { items[key] = SecretBytes(text.begin(), text.end()); }
  QByteArray text(const QString &key) const {
    const auto found = items.find(key);
    return found == items.end() ? QByteArray()
                                : QByteArray(reinterpret_cast<const char *>(found->second.data()),
                                             static_cast<qsizetype>(found->second.size()));
  }
  int calls() const { return reads + writes + removes; }

  std::map<QString, SecretBytes> items;
  int reads = 0, writes = 0, removes = 0;
  bool failReads = false, failWrites = false, failRemoves = false, dropWrites = false, dropRemoves = false,
       timeOutRemoves = false;
  std::function<std::optional<SecretBytes>(const QString &)> readOverride;
};

}  // namespace qf::testing
