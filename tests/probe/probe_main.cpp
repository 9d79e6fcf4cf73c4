// qf-probe: reads one JSON request per line on standard input and answers one JSON line each.
// An unknown operation or a malformed line answers {"ok":false,"error":"bad_request"} and the probe
// goes on. Standard input is read on a worker thread so that operations which serve in the
// background (playback leases) keep running on the event loop between lines.
#include "platform/filesystem/local_file_layer.h"
#include "probe/probe_registry.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

using qf::Json;

Json badRequest() { return Json{{"ok", false}, {"error", "bad_request"}}; }

Json answer(const std::string &line) {
  const auto request = qf::parseStrictJson(line);
  if (!request || !request->is_object()) return badRequest();
  const auto op = request->find("op");
  if (op == request->end() || !op->is_string()) return badRequest();
  const auto *handler = qf::probe::findOperation(op->get<std::string>());
  if (!handler) return badRequest();
  try {
    return (*handler)(*request);
  } catch (const qf::probe::ProbeBadRequest &) {
    return badRequest();
  } catch (const std::exception &) {
    return Json{{"ok", false}};
  }
}

}  // namespace

int main(int argc, char **argv) {
  // As in the application: a file-size limit makes a write refuse, it never ends the probe.
  qf::ignoreFileSizeLimitSignal();
  QCoreApplication app(argc, argv);
  QThread *reader = QThread::create([&app] {
    std::string line;
    while (std::getline(std::cin, line)) {
      QMetaObject::invokeMethod(
          &app,
          [line] {
            const std::string out = qf::writeCanonicalJson(answer(line));
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
          },
          Qt::BlockingQueuedConnection);
    }
    QMetaObject::invokeMethod(
        &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  reader->start();
  const int code = app.exec();
  reader->wait();
  delete reader;
  return code;
}
