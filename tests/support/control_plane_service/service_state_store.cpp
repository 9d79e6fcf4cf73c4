#include "control_plane_service/service_state_store.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <stdexcept>

namespace qf::testing {

namespace service_state {

Json response(const ServiceResponse &answer) {
  Json headers = Json::array();
  for (const auto &[name, value] : answer.headers) headers.push_back(Json::array({bytes(name), bytes(value)}));
  Json kept{{"status", answer.status}, {"json", answer.json}, {"headers", std::move(headers)}};
  if (answer.rawBody) {
    kept["rawBody"] = bytes(*answer.rawBody);
    kept["rawContentType"] = bytes(answer.rawContentType);
  }
  return kept;
}

ServiceResponse readResponse(const Json &object) {
  ServiceResponse answer;
  answer.status = object.at("status").get<int>();
  answer.json = object.at("json");
  for (const Json &header : object.at("headers")) {
    answer.headers.emplace_back(QByteArray::fromBase64(QByteArray::fromStdString(header.at(0).get<std::string>())),
                                QByteArray::fromBase64(QByteArray::fromStdString(header.at(1).get<std::string>())));
  }
  if (object.contains("rawBody")) {
    answer.rawBody = readBytes(object, "rawBody");
    answer.rawContentType = readBytes(object, "rawContentType");
  }
  return answer;
}

}  // namespace service_state

ServiceStateStore::ServiceStateStore(QString folder) : folder_(std::move(folder)) {
  QDir dir(folder_);
  if (!dir.exists() && !QDir().mkpath(folder_)) throw std::runtime_error("The service state folder cannot be made.");
  QFile::setPermissions(folder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void ServiceStateStore::addSection(QString name, std::function<Json()> save,
                                   std::function<void(const Json &)> restore) {
  for (const Section &section : sections_) {
    if (section.name == name) throw std::logic_error("Two service state sections share a name.");
  }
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

std::map<QString, QByteArray> ServiceStateStore::snapshot() const {
  std::map<QString, QByteArray> sections;
  for (const Section &section : sections_) sections[section.name] = writeCanonicalJsonBytes(section.save());
  return sections;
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
