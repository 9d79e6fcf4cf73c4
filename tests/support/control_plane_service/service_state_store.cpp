#include "control_plane_service/service_state_store.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <stdexcept>

namespace qf::testing {

ServiceStateStore::ServiceStateStore(QString folder) : folder_(std::move(folder)) {
  QDir dir(folder_);
  if (!dir.exists() && !QDir().mkpath(folder_)) throw std::runtime_error("The service state folder cannot be made.");
  QFile::setPermissions(folder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void ServiceStateStore::addSection(QString name, std::function<Json()> save,
                                   std::function<void(const Json &)> restore) {
  sections_.push_back(Section{std::move(name), std::move(save), std::move(restore), {}});
}

QString ServiceStateStore::pathOf(const Section &section) const {
  return QDir(folder_).filePath(section.name + QStringLiteral(".json"));
}

void ServiceStateStore::restoreAll() {
  for (Section &section : sections_) {
    QFile file(pathOf(section));
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = file.readAll();
    const std::optional<Json> parsed = parseStrictJson(bytes);
    if (!parsed || !parsed->is_object()) continue;
    try {
      section.restore(*parsed);
    } catch (const std::exception &) {
      // A section whose file holds another shape starts empty.
      section.restore(Json::object());
      continue;
    }
    section.written = writeCanonicalJsonBytes(section.save());
  }
}

void ServiceStateStore::saveChanged() {
  for (Section &section : sections_) {
    const QByteArray bytes = writeCanonicalJsonBytes(section.save());
    if (bytes == section.written) continue;
    QSaveFile file(pathOf(section));
    if (!file.open(QIODevice::WriteOnly)) continue;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.commit()) continue;
    section.written = bytes;
  }
}

}  // namespace qf::testing
