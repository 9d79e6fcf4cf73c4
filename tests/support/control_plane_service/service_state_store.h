#pragma once
// Where the local test service keeps what a real server keeps across restarts: one JSON file per
// section (the service's accounts and each endpoint group's records) in a folder of its own, each written whole through
// a temporary file and a rename, so a service stopped mid-write leaves the earlier file. A section is
// written only when its state changed. A file that does not parse leaves its section empty rather
// than half restored. Test fixture; UI thread only.
#include "control_plane_service/service_endpoint_group.h"
#include "core/strict_json.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qf::testing {

// Field forms of the sections' files: text as JSON strings, bytes in base64.
namespace service_state {
inline std::string text(const QString &value) { return value.toStdString(); }
inline std::string bytes(const QByteArray &value) { return value.toBase64().toStdString(); }
inline QString readText(const Json &object, const char *key) {
  return QString::fromStdString(object.at(key).get<std::string>());
}
inline QByteArray readBytes(const Json &object, const char *key) {
  return QByteArray::fromBase64(QByteArray::fromStdString(object.at(key).get<std::string>()));
}
// An answer kept for replay (an idempotency key's stored result): status, JSON, headers and a raw
// body with its content type when it has one.
Json response(const ServiceResponse &answer);
ServiceResponse readResponse(const Json &object);
}  // namespace service_state

class ServiceStateStore {
 public:
  // Creates the folder (owner only) when it is missing. Throws std::runtime_error when it cannot.
  explicit ServiceStateStore(QString folder);

  const QString &folder() const { return folder_; }
  // Adds a section: `save` reads its state, `restore` takes the state read back. Sections are
  // restored in the order added. Throws std::logic_error for a name already added.
  void addSection(QString name, std::function<Json()> save, std::function<void(const Json &)> restore);
  // Restores every section whose file is present and parses.
  void restoreAll();
  // Writes each section whose state differs from what was last written or read.
  void saveChanged();
  // Each section by name, as the JSON it would write now.
  std::map<QString, QByteArray> snapshot() const;

 private:
  struct Section {
    QString name;
    std::function<Json()> save;
    std::function<void(const Json &)> restore;
    QByteArray written;
  };
  QString pathOf(const Section &section) const;

  QString folder_;
  std::vector<Section> sections_;
};

}  // namespace qf::testing
