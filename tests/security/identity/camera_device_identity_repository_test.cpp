/*
 * Exercises the camera key repository, which stores its key beside the account key in the same
 * secret store but under a name of its own. The tests cover creation, deletion tied to an exact
 * fingerprint, and how failures come out as camera errors. Deletion checks the fingerprint's
 * length, compares it with the stored key, removes the record and then judges by what the store
 * still holds. An invalid record blocks both creation and deletion.
 */
#include "security/identity/camera_device_identity_repository.h"

#include "core/encoding/canonical_base64url.h"
#include "core/strict_json.h"
#include "support/test_helpers.h"

#include "recording_secret_store.h"

#include <gtest/gtest.h>

namespace {

using qf::CameraDeviceIdentity;
using qf::CameraDeviceIdentityException;
using qf::CameraDeviceIdentityRepository;
using qf::waitForTask;
using qf::testing::RecordingSecretStore;

// Fixes the exception type, so the tests can compare a failing task's code as plain text.
constexpr auto cameraCodeOf = qf::testing::codeOf<CameraDeviceIdentityException>;

const QString kCameraKey = QStringLiteral("quillfence.camera.device_identity.v1");
const QString kAccountKey = QStringLiteral("quillfence.account.device_identity.v1");

TEST(CameraDeviceIdentityRepositoryTest, CreatesItsOwnKeyApartFromTheAccountKey) {
  RecordingSecretStore store;
  CameraDeviceIdentityRepository cameras(store);
  // Both repositories use the same store, so only the different record names keep the two keys
  // apart.
  qf::AccountDeviceIdentityRepository accounts(store);
  EXPECT_FALSE(waitForTask(cameras.loadExisting()).has_value());
  EXPECT_EQ(store.writes, 0);

  // Both calls begin before either result is awaited, so the single write counted below shows that
  // they share one creation.
  auto first = cameras.loadOrCreate();
  auto second = cameras.loadOrCreate();
  const CameraDeviceIdentity camera = waitForTask(std::move(first));
  EXPECT_EQ(waitForTask(std::move(second)).publicKeySpki(), camera.publicKeySpki());
  EXPECT_EQ(store.writes, 1);
  ASSERT_EQ(store.items.count(kCameraKey), 1u);
  EXPECT_EQ(store.items.count(kAccountKey), 0u);
  // The camera record is the account record format, unchanged.
  const std::optional<qf::Json> record = qf::parseStrictJson(store.text(kCameraKey));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["fingerprintSha256"], qf::canonicalBase64Url(camera.fingerprintSha256()).toStdString());

  const qf::AccountDeviceIdentity account = waitForTask(accounts.loadOrCreate());
  EXPECT_NE(account.fingerprintSha256(), camera.fingerprintSha256());
  // The text form names the assurance and role but redacts even the public values, so logging an
  // identity does not reveal which device it is.
  EXPECT_EQ(camera.toString(),
            "CameraDeviceIdentity(assurance: software_protected, role: camera, privateKey: [REDACTED], "
            "publicKeySpki: [REDACTED], fingerprintSha256: [REDACTED])");
  EXPECT_EQ(camera.sign(QByteArray("presence")), camera.sign(QByteArray("presence")));

  // Deleting the camera key leaves the account key.
  waitForTask(cameras.deleteExactFingerprint(camera.fingerprintSha256()));
  EXPECT_EQ(store.items.count(kCameraKey), 0u);
  EXPECT_EQ(waitForTask(accounts.loadExisting())->fingerprintSha256(), account.fingerprintSha256());
  EXPECT_FALSE(waitForTask(cameras.loadExisting()).has_value());
}

TEST(CameraDeviceIdentityRepositoryTest, ExactDeletionRefusesAnythingButTheNamedKey) {
  RecordingSecretStore store;
  CameraDeviceIdentityRepository cameras(store);
  // No key: nothing to delete, and nothing is deleted.
  waitForTask(cameras.deleteExactFingerprint(QByteArray(32, '\x01')));
  EXPECT_EQ(store.removes, 0);

  const CameraDeviceIdentity camera = waitForTask(cameras.loadOrCreate());
  // Remembered to show that a fingerprint of the wrong length is refused before the store is
  // touched at all.
  const int callsBefore = store.calls();
  EXPECT_EQ(cameraCodeOf(cameras.deleteExactFingerprint(camera.fingerprintSha256().left(31))),
            "invalid_device_fingerprint");
  EXPECT_EQ(store.calls(), callsBefore);

  QByteArray otherFingerprint = camera.fingerprintSha256();
  // Still 32 bytes long, so it passes the length check and fails only on comparison with the
  // stored key.
  otherFingerprint[0] = static_cast<char>(otherFingerprint[0] ^ 1);
  EXPECT_EQ(cameraCodeOf(cameras.deleteExactFingerprint(otherFingerprint)), "camera_identity_scope_conflict");
  EXPECT_EQ(store.removes, 0);

  store.failRemoves = true;
  EXPECT_EQ(cameraCodeOf(cameras.deleteExactFingerprint(camera.fingerprintSha256())), "secure_storage_unavailable");
  store.failRemoves = false;
  // The remove call raises no error but the record stays, so only looking at the store afterwards
  // can reveal the conflict.
  store.dropRemoves = true;
  EXPECT_EQ(cameraCodeOf(cameras.deleteExactFingerprint(camera.fingerprintSha256())),
            "camera_identity_delete_conflict");
  // A delete that timed out and did not take is the storage failure; one that took stands.
  store.timeOutRemoves = true;
  EXPECT_EQ(cameraCodeOf(cameras.deleteExactFingerprint(camera.fingerprintSha256())), "secure_storage_unavailable");
  // The remove still times out, but now the record is really gone, so the deletion counts as done
  // and no exception is expected.
  store.dropRemoves = false;
  waitForTask(cameras.deleteExactFingerprint(camera.fingerprintSha256()));
  EXPECT_TRUE(store.items.empty());
}

TEST(CameraDeviceIdentityRepositoryTest, TranslatesTheAccountRepositorysErrors) {
  RecordingSecretStore store;
  CameraDeviceIdentityRepository cameras(store);
  const CameraDeviceIdentity camera = waitForTask(cameras.loadOrCreate());
  // A valid layout whose public key belongs to another scalar.
  RecordingSecretStore otherStore;
  CameraDeviceIdentityRepository otherCameras(otherStore);
  const CameraDeviceIdentity other = waitForTask(otherCameras.loadOrCreate());
  QByteArray text = store.text(kCameraKey);
  // Swaps only the public key. Both encodings have the same length and the JSON stays well formed,
  // so the error must come from comparing the fields with each other.
  text.replace(qf::canonicalBase64Url(camera.publicKeySpki()).toUtf8(),
               qf::canonicalBase64Url(other.publicKeySpki()).toUtf8());
  store.putText(kCameraKey, text);

  // This repository has not loaded anything yet, so its answer has to come from the altered text.
  CameraDeviceIdentityRepository fresh(store);
  // The second round shows that one failed load does not open the way to creating a new key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      (void)waitForTask(fresh.loadOrCreate());
      ADD_FAILURE();
    } catch (const qf::CameraDeviceIdentityStateError &error) {
      EXPECT_STREQ(
          error.what(),
          "Stored camera device identity is invalid or unavailable; explicit camera re-enrollment is required.");
    }
  }
  // The invalid record cannot be deleted either, and nothing replaced it.
  EXPECT_THROW(waitForTask(fresh.deleteExactFingerprint(camera.fingerprintSha256())),
               qf::CameraDeviceIdentityStateError);
  EXPECT_EQ(store.text(kCameraKey), text);

  // An unreadable store gives an exception with a code, kept apart from the state error above:
  // storage may recover, while an invalid record calls for re-enrollment.
  store.failReads = true;
  try {
    (void)waitForTask(fresh.loadExisting());
    ADD_FAILURE();
  } catch (const CameraDeviceIdentityException &error) {
    EXPECT_EQ(error.code(), "secure_storage_unavailable");
    EXPECT_STREQ(error.what(), "CameraDeviceIdentityException(secure_storage_unavailable)");
  }
}

}  // namespace
