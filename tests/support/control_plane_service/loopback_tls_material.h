#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1 (and "localhost"), made
// fresh for each test service. Only the test build and local runs trust the authority, through the
// CA file they are given. P-256 keys, valid for one day.
#include <QByteArray>
#include <QString>

namespace qf::testing {

struct LoopbackTlsMaterial {
  QByteArray authorityCertificatePem;
  QByteArray serverCertificatePem;
  QByteArray serverPrivateKeyPem;
};

// Throws std::runtime_error when OpenSSL cannot make the material.
LoopbackTlsMaterial generateLoopbackTlsMaterial();

// Writes the authority certificate to `path` (0600, atomically); throws std::runtime_error on failure.
void writeAuthorityCertificate(const LoopbackTlsMaterial &material, const QString &path);

}  // namespace qf::testing
