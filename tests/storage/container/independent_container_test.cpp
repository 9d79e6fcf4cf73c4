// The container format checked against an independent reader and writer (independent_container.py,
// Debian's python3 with python3-cryptography), through the real qf-probe binary.
#include "storage/container/container_test_support.h"
#include "support/probe_session.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::hexSha256;
using testing::patternedPlaintext;
using testing::readFile;
using testing::writeFile;

// 64 hex digits, a 32-byte key. The probe and the script are given the same key, key id and
// binding, without which neither could read the other's container.
const std::string kKey = std::string(62, 'a') + "01";
const std::string kKeyId = "00112233445566778899aabbccddeeff";
const std::string kBinding = "{\"id\":\"m_00112233445566778899aabbccddeeff\",\"kind\":\"clip\"}";

// Returns the script's exit code, or -1 if it could not start, timed out or crashed. Callers can
// thus tell a refusal, which is 1, from a script that did not run properly.
int runIndependent(const QString &mode, const QString &input, const QString &output) {
  // Beside this test's source (CTest also names the source tree in QF_TEST_SOURCE_DIR).
  const QString sourceDir = qEnvironmentVariable("QF_TEST_SOURCE_DIR");
  // The fallback relies on the path the compiler recorded for this source, so it works while the
  // source tree is still where it was built.
  const QString script = sourceDir.isEmpty()
                             ? QFileInfo(QString::fromUtf8(__FILE__)).absolutePath() + "/independent_container.py"
                             : sourceDir + "/tests/storage/container/independent_container.py";
  QProcess process;
  process.start("/usr/bin/python3",
                {script, mode, "--key", QString::fromStdString(kKey), "--key-id", QString::fromStdString(kKeyId),
                 "--binding", QString::fromStdString(kBinding), "--input", input, "--output", output});
  // Waits up to two minutes. On a timeout the QProcess destructor kills the script as the function
  // returns.
  if (!process.waitForFinished(120000)) return -1;
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Builds a probe request from the shared key and binding plus the fields of one operation. The
// fields are written last, so one with a shared name replaces the default.
Json request(const std::string &op, Json fields) {
  Json r{{"op", op}, {"masterKey", kKey}, {"masterKeyId", kKeyId}, {"binding", kBinding}};
  for (auto &[name, value] : fields.items()) r[name] = value;
  return r;
}

TEST(IndependentContainerTest, ProbeWritesWhatTheIndependentReaderReadsAndTheReverse) {
  QTemporaryDir dir;
  qf::testing::ProbeSession probe;
  // Two full chunks and one of 77 bytes, so both sides must agree on chunk boundaries and on a
  // short last chunk.
  const QByteArray plaintext = patternedPlaintext(2 * 1048576 + 77);
  writeFile(dir.filePath("plain.bin"), plaintext);
  const std::string sha = hexSha256(plaintext).toStdString();

  const Json written =
      probe.ask(writeCanonicalJson(request("media.encrypt", {{"source", dir.filePath("plain.bin").toStdString()},
                                                             {"destination", dir.filePath("ours.qfm").toStdString()},
                                                             {"sha256", sha}})));
  // A reply without "ok" counts as false. Asserted, because the steps below need the file this
  // request writes.
  ASSERT_EQ(written.value("ok", false), true) << written.dump();
  // Compares the digest the probe reports with one taken from the file on disk.
  EXPECT_EQ(written["storedSha256"], hexSha256(readFile(dir.filePath("ours.qfm"))).toStdString());
  ASSERT_EQ(runIndependent("decrypt", dir.filePath("ours.qfm"), dir.filePath("ours.out")), 0);
  EXPECT_EQ(readFile(dir.filePath("ours.out")), plaintext);

  ASSERT_EQ(runIndependent("encrypt", dir.filePath("plain.bin"), dir.filePath("theirs.qfm")), 0);
  // The stored digest may be null or given, and the container must decrypt either way. Each pass
  // has its own output file, so the second cannot succeed on what the first one left.
  for (const Json &stored : {Json(nullptr), Json(hexSha256(readFile(dir.filePath("theirs.qfm"))).toStdString())}) {
    const std::string output = dir.filePath(stored.is_null() ? "theirs1.out" : "theirs2.out").toStdString();
    const Json read =
        probe.ask(writeCanonicalJson(request("media.decrypt", {{"path", dir.filePath("theirs.qfm").toStdString()},
                                                               {"sha256", sha},
                                                               {"storedSha256", stored},
                                                               {"length", plaintext.size()},
                                                               {"output", output}})));
    // Compares the whole reply, so an unexpected extra field fails as well.
    ASSERT_EQ(read, Json::parse(R"({"ok":true})")) << read.dump();
    EXPECT_EQ(readFile(QString::fromStdString(output)), plaintext);
  }

  // A flipped bit in the independent writer's last chunk is refused, and no plaintext is written.
  QByteArray tampered = readFile(dir.filePath("theirs.qfm"));
  // The last chunk is 77 bytes of ciphertext and a 16-byte tag. Twenty bytes from the end is
  // therefore ciphertext, at index 73 of the 77.
  tampered[tampered.size() - 20] = static_cast<char>(tampered[tampered.size() - 20] ^ 0x40);
  writeFile(dir.filePath("tampered.qfm"), tampered);
  // The stored digest is null, so the refusal has to come from the container's own authentication
  // and not from comparing file digests.
  const Json refused =
      probe.ask(writeCanonicalJson(request("media.decrypt", {{"path", dir.filePath("tampered.qfm").toStdString()},
                                                             {"sha256", sha},
                                                             {"storedSha256", nullptr},
                                                             {"length", plaintext.size()},
                                                             {"output", dir.filePath("tampered.out").toStdString()}})));
  EXPECT_EQ(refused, Json::parse(R"({"ok":false,"code":"authenticationFailed"})"));
  EXPECT_FALSE(QFile::exists(dir.filePath("tampered.out")));
  // The independent reader must refuse the same bytes; exactly 1 is expected, since -1 would mean
  // it did not run to a normal end.
  EXPECT_EQ(runIndependent("decrypt", dir.filePath("tampered.qfm"), dir.filePath("tampered2.out")), 1);

  // The probe's own refusals: a source that does not match its digest, and a bad request.
  const Json mismatch =
      probe.ask(writeCanonicalJson(request("media.encrypt", {{"source", dir.filePath("plain.bin").toStdString()},
                                                             {"destination", dir.filePath("x.qfm").toStdString()},
                                                             {"sha256", std::string(64, '0')}})));
  // The all-zero digest is well formed but does not belong to the source, so the failure is
  // reported under "code".
  EXPECT_EQ(mismatch, Json::parse(R"({"ok":false,"code":"sourceChanged"})"));
  // Fields are missing here, so the request fails before any media work and the reply uses "error"
  // instead of "code".
  EXPECT_EQ(probe.ask(R"({"op":"media.encrypt","masterKey":"00"})"),
            Json::parse(R"({"ok":false,"error":"bad_request"})"));
}

}  // namespace
}  // namespace qf
