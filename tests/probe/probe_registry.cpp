#include "probe/probe_registry.h"

#include <map>

namespace qf::probe {
namespace {

std::map<std::string, ProbeHandler> &operations() {
  static std::map<std::string, ProbeHandler> table;
  return table;
}

const Json &field(const Json &request, const char *key) {
  const auto it = request.find(key);
  if (it == request.end()) throw ProbeBadRequest();
  return *it;
}

}  // namespace

bool registerOperation(const std::string &name, ProbeHandler handler) {
  operations()[name] = std::move(handler);
  return true;
}

const ProbeHandler *findOperation(const std::string &name) {
  const auto it = operations().find(name);
  return it == operations().end() ? nullptr : &it->second;
}

std::string requireString(const Json &request, const char *key) {
  const Json &value = field(request, key);
  if (!value.is_string()) throw ProbeBadRequest();
  return value.get<std::string>();
}

qint64 requireInteger(const Json &request, const char *key) {
  const auto value = jsonInteger(request, key);
  if (!value) throw ProbeBadRequest();
  return *value;
}

bool requireBool(const Json &request, const char *key) {
  const Json &value = field(request, key);
  if (!value.is_boolean()) throw ProbeBadRequest();
  return value.get<bool>();
}

QByteArray requireHex(const Json &request, const char *key) {
  const std::string text = requireString(request, key);
  if (text.size() % 2 != 0) throw ProbeBadRequest();
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw ProbeBadRequest();
  }
  return QByteArray::fromHex(QByteArray::fromStdString(text));
}

std::string toHex(const QByteArray &bytes) { return bytes.toHex().toStdString(); }

}  // namespace qf::probe
