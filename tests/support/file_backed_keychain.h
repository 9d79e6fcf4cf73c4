#pragma once
// A keychain that keeps its items in one JSON file (written atomically, owner-only), so that a second
// process or a restarted set of client objects finds what the first left. Test-only: the probe and the
// control-plane tests use it; it is never linked into the application. Reads the file on every call.
#include "core/strict_json.h"
#include "platform/keychain/keychain.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>

#include <QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qf::testing {

class FileBackedKeychain final : public Keychain {
 public:
  explicit FileBackedKeychain(QString path) : path_(std::move(path)) {}

  QCoro::Task<std::optional<SecretBytes>> read(QString key) override {
    auto items = load();
    const auto found = items.find(key);
    if (found == items.end()) co_return std::nullopt;
    co_return found->second;
  }
  QCoro::Task<> write(QString key, SecretBytes value) override {
    auto items = load();
    items[key] = std::move(value);
    save(items);
    co_return;
  }
  QCoro::Task<> remove(QString key) override {
    auto items = load();
    if (items.erase(key) > 0) save(items);
    co_return;
  }
  QCoro::Task<std::map<QString, SecretBytes>> readAll() override { co_return load(); }
  QCoro::Task<> deleteAll() override {
    save({});
    co_return;
  }

 private:
  std::map<QString, SecretBytes> load() const {
    std::map<QString, SecretBytes> items;
    QFile file(path_);
    if (!file.exists()) return items;
    if (!file.open(QIODevice::ReadOnly)) throw KeychainException(KeychainFailure::failed);
    const auto parsed = parseStrictJson(file.readAll());
    if (!parsed || !parsed->is_object()) throw KeychainException(KeychainFailure::failed);
    for (const auto &item : parsed->items()) {
      if (!item.value().is_string()) throw KeychainException(KeychainFailure::failed);
      const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(item.value().get<std::string>()));
      items[QString::fromStdString(item.key())] = SecretBytes(bytes.begin(), bytes.end());
    }
    return items;
  }

  void save(const std::map<QString, SecretBytes> &items) const {
    Json object = Json::object();
    for (const auto &[key, value] : items) {
      const QByteArray bytes(reinterpret_cast<const char *>(value.data()), static_cast<qsizetype>(value.size()));
      object[key.toStdString()] = bytes.toBase64().toStdString();
    }
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) throw KeychainException(KeychainFailure::failed);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray text = writeCanonicalJsonBytes(object);
    if (file.write(text) != text.size() || !file.commit()) throw KeychainException(KeychainFailure::failed);
  }

  QString path_;
};

// A keychain file whose writes of one key fail while `refusing` is set, as a keychain that gives up on
// one record while every other works.
class KeyRefusingKeychain final : public Keychain {
 public:
  KeyRefusingKeychain(QString path, QString refusedKey, std::shared_ptr<bool> refusing)
      : file_(std::move(path)), refusedKey_(std::move(refusedKey)), refusing_(std::move(refusing)) {}

  QCoro::Task<std::optional<SecretBytes>> read(QString key) override { return file_.read(std::move(key)); }
  QCoro::Task<> write(QString key, SecretBytes value) override {
    if (*refusing_ && key == refusedKey_) throw KeychainException(KeychainFailure::failed);
    co_await file_.write(std::move(key), std::move(value));
  }
  QCoro::Task<> remove(QString key) override { return file_.remove(std::move(key)); }
  QCoro::Task<std::map<QString, SecretBytes>> readAll() override { return file_.readAll(); }
  QCoro::Task<> deleteAll() override { return file_.deleteAll(); }

 private:
  FileBackedKeychain file_;
  QString refusedKey_;
  std::shared_ptr<bool> refusing_;
};

}  // namespace qf::testing
