/*
 * Builds a short-lived certificate chain in memory with OpenSSL and hands it back as PEM text. A
 * self-signed authority is made first, because its name and key are needed to issue the server
 * certificate that follows. The authority's private key is not part of the result and is freed on
 * return, so nothing more can be issued under that authority. Checked OpenSSL steps that fail
 * throw one exception through require, and only the authority certificate is written to disk here.
 */
#include "control_plane_service/loopback_tls_material.h"

#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace qf::testing {
namespace {

struct Deleter {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
  void operator()(X509 *p) const { X509_free(p); }
  void operator()(BIO *p) const { BIO_free(p); }
  void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

void require(bool ok) {
  if (!ok) throw std::runtime_error("tls_material_unavailable");
}

Owned<EVP_PKEY> newP256Key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  require(key != nullptr);
  return key;
}

// The context tells OpenSSL which certificates a value may be derived from, so the subject's
// public key must already be set when "hash" is asked for. X509_add_ext stores a copy, which is
// why the extension made here is still freed.
void addExtension(X509 *certificate, X509 *issuer, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  require(extension != nullptr);
  require(X509_add_ext(certificate, extension.get(), -1) == 1);
}

Owned<X509> newCertificate(EVP_PKEY *subjectKey, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey) {
  Owned<X509> certificate(X509_new());
  require(certificate != nullptr);
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  require(X509_set_version(certificate.get(), 2) == 1);
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1);
  // With the top bit clear, DER needs no leading zero byte to keep the serial positive, so it fits
  // in 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM *serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
  require(serialNumber != nullptr);
  require(BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate.get())) != nullptr);
  BN_free(serialNumber);
  // Starting an hour back lets a slightly slow clock accept the certificate; the whole span is
  // therefore 25 hours.
  require(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr);
  require(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600) != nullptr);
  require(X509_set_pubkey(certificate.get(), subjectKey) == 1);
  X509_NAME *name = X509_get_subject_name(certificate.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1,
                                     -1, 0) == 1);
  // Without an issuer the certificate names itself, so its subject must be filled in before this
  // point.
  X509 *signer = issuer ? issuer : certificate.get();
  require(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) == 1);
  if (issuer) {
    addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients that connect by address match the IP entry here, not the common name.
    addExtension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    // A path length of 0 allows server certificates directly below this authority but no further
    // authority.
    addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  }
  // Signing comes last because the signature covers all fields and extensions set above. Success
  // returns the signature's size, hence the test for more than zero.
  require(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0);
  return certificate;
}

QByteArray bioText(BIO *bio) {
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The BIO owns the memory, so the text is copied before the caller frees it.
  return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray certificatePem(X509 *certificate) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), certificate) == 1);
  return bioText(bio.get());
}

QByteArray privateKeyPem(EVP_PKEY *key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted.
  require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  return bioText(bio.get());
}

}  // namespace

LoopbackTlsMaterial generateLoopbackTlsMaterial() {
  Owned<EVP_PKEY> authorityKey = newP256Key();
  Owned<X509> authority =
      newCertificate(authorityKey.get(), "Quillfence loopback test authority", nullptr, authorityKey.get());
  Owned<EVP_PKEY> serverKey = newP256Key();
  Owned<X509> server = newCertificate(serverKey.get(), "127.0.0.1", authority.get(), authorityKey.get());
  return LoopbackTlsMaterial{certificatePem(authority.get()), certificatePem(server.get()),
                             privateKeyPem(serverKey.get())};
}

void writeAuthorityCertificate(const LoopbackTlsMaterial &material, const QString &path) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("ca_file_unwritable");
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // Without a successful commit, QSaveFile drops its temporary file and whatever was at the path
  // stays.
  if (file.write(material.authorityCertificatePem) != material.authorityCertificatePem.size() || !file.commit()) {
    throw std::runtime_error("ca_file_unwritable");
  }
}

}  // namespace qf::testing
