/*
 * Drives the repository that creates, stores and reloads the account device key, using an
 * in-memory store that counts writes and can be told to fail. Creation goes through a random draw,
 * a range check, one write and a read-back that must match. The tests follow that path from a
 * clean run through invalid stored records and bad random draws to failing or disagreeing storage.
 * Across them one rule holds: a record that is present but invalid is reported and left as it is,
 * because replacing it would change the device's identity.
 */
#include "security/identity/account_device_identity_repository.h"

#include "core/async/wait_for_task.h"
#include "core/encoding/canonical_base64url.h"
#include "core/strict_json.h"
#include "security/crypto/p256.h"

#include "recording_secret_store.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

namespace {

using qf::AccountDeviceIdentity;
using qf::AccountDeviceIdentityRepository;
using qf::AccountDeviceIdentityStateError;
using qf::SecretBytes;
using qf::waitForTask;
using qf::testing::RecordingSecretStore;
namespace messages = qf::account_device_identity_messages;

const QString kKey = QStringLiteral("quillfence.account.device_identity.v1");

// The leading 0x11 bytes keep the value above zero and well below the group order, so each choice
// of last byte gives a different valid scalar.
QByteArray scalarBytes(char last) {
  QByteArray scalar(32, '\x11');
  scalar[31] = last;
  return scalar;
}

std::string b64(const QByteArray &bytes) { return qf::canonicalBase64Url(bytes).toStdString(); }

// Takes the three values separately so that a test can combine ones that do not belong together.
// Keys are added in the order the first test expects in the stored text.
QByteArray recordFor(const QByteArray &scalar, const QByteArray &spki, const QByteArray &fingerprint) {
  qf::Json record = qf::Json::object();
  record["version"] = 1;
  record["privateScalar"] = b64(scalar);
  record["publicKeySpki"] = b64(spki);
  record["fingerprintSha256"] = b64(fingerprint);
  return qf::writeCanonicalJsonBytes(record);
}

// Derives the public key and fingerprint from the scalar, which gives the text a correct
// repository stores for it.
QByteArray recordFor(const QByteArray &scalar) {
  const AccountDeviceIdentity identity = AccountDeviceIdentity::fromPrivateScalar(qf::byteView(scalar));
  return recordFor(scalar, identity.publicKeySpki(), identity.fingerprintSha256());
}

// Hands out the given 32-byte draws in order, counting calls.
struct ScriptedRandom {
  // Must hold at least one draw, since the lookup below uses size() - 1 as its upper limit.
  std::vector<QByteArray> draws;
  // Shared with the returned function, so the test can still read the count after the repository
  // has taken its own copy.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  AccountDeviceIdentityRepository::RandomSource source() {
    // The requested size is ignored, which is what lets a test deliver a draw of the wrong length.
    return [draws = draws, calls = calls](std::size_t) {
      // Once the list is used up, the last draw repeats: with one entry, every call returns that
      // entry.
      const QByteArray &draw = draws[std::min<std::size_t>(*calls, draws.size() - 1)];
      ++*calls;
      return SecretBytes(draw.begin(), draw.end());
    };
  }
};

// Runs the task to its end and returns the message of a state error. Other exceptions pass through
// and fail the test, while a task that succeeds yields the fixed text at the bottom, which then
// shows up in the failed comparison.
template <typename T>
std::string stateErrorOf(QCoro::Task<T> task) {
  try {
    (void)waitForTask(std::move(task));
  } catch (const AccountDeviceIdentityStateError &error) {
    return error.what();
  }
  return "no state error";
}

TEST(AccountDeviceIdentityRepositoryTest, CreatesOnceStoresTheExactRecordAndLoadsItBack) {
  RecordingSecretStore store;
  AccountDeviceIdentityRepository repository(store);
  // Loading from an empty store reports absence and must not create a key as a side effect.
  EXPECT_FALSE(waitForTask(repository.loadExisting()).has_value());
  EXPECT_EQ(store.writes, 0);

  // Two concurrent calls share one creation.
  auto first = repository.loadOrCreate();
  // Both tasks are started before either is waited for, otherwise the second would simply load the
  // stored record.
  auto second = repository.loadOrCreate();
  const AccountDeviceIdentity created = waitForTask(std::move(first));
  const AccountDeviceIdentity shared = waitForTask(std::move(second));
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(shared.publicKeySpki(), created.publicKeySpki());

  const std::optional<qf::Json> record = qf::parseStrictJson(store.text(kKey));
  ASSERT_TRUE(record.has_value());
  std::vector<std::string> keys;
  for (const auto &item : record->items()) keys.push_back(item.key());
  // The order of the keys counts too, because the record is compared as exact text further down.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "privateScalar", "publicKeySpki", "fingerprintSha256"}));
  EXPECT_EQ((*record)["version"], 1);
  EXPECT_EQ((*record)["publicKeySpki"], b64(created.publicKeySpki()));
  EXPECT_EQ((*record)["fingerprintSha256"], b64(created.fingerprintSha256()));
  // Rebuilding the record from the private scalar alone must give the same bytes, which ties all
  // the stored fields to that scalar.
  EXPECT_EQ(store.text(kKey), recordFor(qf::toByteArray(qf::byteView(created.privateScalar()))));

  // A second repository over the same store loads the same key and writes nothing.
  AccountDeviceIdentityRepository again(store);
  EXPECT_EQ(waitForTask(again.loadOrCreate()).fingerprintSha256(), created.fingerprintSha256());
  // Signatures are deterministic, so equal ones show that the private key was reloaded and not
  // just its public half.
  EXPECT_EQ(waitForTask(again.loadExisting())->sign(QByteArray("m")), created.sign(QByteArray("m")));
  EXPECT_EQ(store.writes, 1);
}

TEST(AccountDeviceIdentityRepositoryTest, InvalidRecordsFailEveryLoadAndAreNeverReplaced) {
  const QByteArray scalar = scalarBytes('\x01');
  const AccountDeviceIdentity identity = AccountDeviceIdentity::fromPrivateScalar(qf::byteView(scalar));
  const AccountDeviceIdentity other = AccountDeviceIdentity::fromPrivateScalar(qf::byteView(scalarBytes('\x02')));
  const QByteArray valid = recordFor(scalar);
  const QByteArray n = qf::testing::hexBytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  QByteArray offCurve = identity.publicKeySpki();
  offCurve[90] = static_cast<char>(offCurve[90] ^ 1);
  QByteArray padded = valid;
  // 32 bytes encode to 43 characters without padding. Adding "=" still decodes in lenient
  // decoders, but the record accepts one spelling only.
  padded.replace(QByteArray::fromStdString(b64(identity.fingerprintSha256())),
                 QByteArray::fromStdString(b64(identity.fingerprintSha256()) + "="));
  QByteArray fifthKey = valid;
  // Removes the closing brace; the appended text brings its own, so the result is still
  // well-formed JSON.
  fifthKey.chop(1);
  fifthKey += R"(,"label":"x"})";
  QByteArray versionTwo = valid;
  versionTwo.replace(R"("version":1)", R"("version":2)");

  struct Case {
    const char *name;
    QByteArray text;
  };
  // In the row with another scalar's public key, the fingerprint does match that public key, so
  // only deriving the key from the scalar shows the mismatch. The next row keeps the right public
  // key and swaps the fingerprint alone. The "not json" row lacks its closing brace, and the 4100
  // padding characters exceed the 4096-byte limit on their own.
  const Case cases[] = {
      {"fifth key", fifthKey},
      {"version 2", versionTwo},
      {"padded base64url", padded},
      {"public key of another scalar", recordFor(scalar, other.publicKeySpki(), other.fingerprintSha256())},
      {"fingerprint of another key", recordFor(scalar, identity.publicKeySpki(), other.fingerprintSha256())},
      {"point off the curve", recordFor(scalar, offCurve, identity.fingerprintSha256())},
      {"scalar zero", recordFor(QByteArray(32, '\0'), identity.publicKeySpki(), identity.fingerprintSha256())},
      {"scalar n", recordFor(n, identity.publicKeySpki(), identity.fingerprintSha256())},
      {"not json", QByteArray("{\"version\":1")},
      {"over 4096 bytes", valid.left(valid.size() - 1) + ",\"pad\":\"" + QByteArray(4100, 'a') + "\"}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSecretStore store;
    store.putText(kKey, c.text);
    AccountDeviceIdentityRepository repository(store);
    EXPECT_EQ(stateErrorOf(repository.loadExisting()), messages::kInvalidRecord);
    EXPECT_EQ(stateErrorOf(repository.loadOrCreate()), messages::kInvalidRecord);
    // Asked again to show that an earlier failure does not turn the next call into a creation.
    EXPECT_EQ(stateErrorOf(repository.loadOrCreate()), messages::kInvalidRecord);
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.text(kKey), c.text);
  }
}

TEST(AccountDeviceIdentityRepositoryTest, GenerationStopsOnBadEntropyAndRetriesOutOfRangeDraws) {
  {
    RecordingSecretStore store;
    // A draw of 31 bytes means the random source itself is faulty, so generation stops after one
    // call instead of drawing again.
    ScriptedRandom random{{QByteArray(31, '\x05')}};
    AccountDeviceIdentityRepository repository(store, random.source());
    EXPECT_EQ(stateErrorOf(repository.loadOrCreate()), messages::kInvalidEntropy);
    EXPECT_EQ(*random.calls, 1);
    EXPECT_EQ(store.writes, 0);
  }
  {
    RecordingSecretStore store;
    // 32 bytes of 0xff exceed the group order. The length is right, so the draw is retried, and
    // since the same value keeps coming back, generation gives up after 128 draws.
    ScriptedRandom random{{QByteArray(32, '\xff')}};
    AccountDeviceIdentityRepository repository(store, random.source());
    EXPECT_EQ(stateErrorOf(repository.loadOrCreate()), messages::kNoValidScalar);
    EXPECT_EQ(*random.calls, 128);
  }
  {
    RecordingSecretStore store;
    // Zero and the too-large value are both skipped and the third draw is used, hence three calls
    // and a record built from that draw.
    ScriptedRandom random{{QByteArray(32, '\0'), QByteArray(32, '\xff'), scalarBytes('\x07')}};
    AccountDeviceIdentityRepository repository(store, random.source());
    const AccountDeviceIdentity identity = waitForTask(repository.loadOrCreate());
    EXPECT_EQ(*random.calls, 3);
    EXPECT_EQ(store.text(kKey), recordFor(scalarBytes('\x07')));
    EXPECT_EQ(identity.fingerprintSha256(),
              AccountDeviceIdentity::fromPrivateScalar(qf::byteView(scalarBytes('\x07'))).fingerprintSha256());
  }
}

TEST(AccountDeviceIdentityRepositoryTest, StoreFailuresAndDisagreeingReadBacks) {
  {
    RecordingSecretStore store;
    store.failReads = true;
    AccountDeviceIdentityRepository repository(store);
    EXPECT_EQ(stateErrorOf(repository.loadExisting()), messages::kStorageUnavailable);
    // A failed read must not be taken for an empty store, or a new key could overwrite one that
    // exists.
    EXPECT_EQ(stateErrorOf(repository.loadOrCreate()), messages::kStorageUnavailable);
  }
  {
    RecordingSecretStore store;
    store.failWrites = true;
    AccountDeviceIdentityRepository repository(store);
    EXPECT_EQ(stateErrorOf(repository.loadOrCreate()), messages::kStorageUnavailable);
    // The failure is not remembered: the next call tries again.
    store.failWrites = false;
    EXPECT_NO_THROW(waitForTask(repository.loadOrCreate()));
  }
  {
    RecordingSecretStore store;
    // With the write dropped, the read-back finds no record to match. That counts as a conflict,
    // not as unavailable storage.
    store.dropWrites = true;
    AccountDeviceIdentityRepository repository(store);
    EXPECT_EQ(stateErrorOf(repository.loadOrCreate()), messages::kWriteConflict);
  }
  {
    // Another valid key appears in place of the one written.
    RecordingSecretStore store;
    const QByteArray foreign = recordFor(scalarBytes('\x09'));
    // The store is captured by reference because the answer depends on its live write count.
    store.readOverride = [&store, foreign](const QString &) -> std::optional<SecretBytes> {
      // Before the write the store must look empty so that creation starts; afterwards the
      // read-back sees the foreign record.
      if (store.writes == 0) return std::nullopt;
      return SecretBytes(foreign.begin(), foreign.end());
    };
    AccountDeviceIdentityRepository repository(store);
    EXPECT_EQ(stateErrorOf(repository.loadOrCreate()), messages::kWriteConflict);
  }
  {
    // A corrupt read-back is a conflict too, not a reason to trust or replace anything.
    RecordingSecretStore store;
    store.readOverride = [&store](const QString &) -> std::optional<SecretBytes> {
      if (store.writes == 0) return std::nullopt;
      const QByteArray junk("{}");
      return SecretBytes(junk.begin(), junk.end());
    };
    AccountDeviceIdentityRepository repository(store);
    // The same kind of content found by a first load is reported as kInvalidRecord; after the
    // repository's own write it is kWriteConflict.
    EXPECT_EQ(stateErrorOf(repository.loadOrCreate()), messages::kWriteConflict);
  }
}

}  // namespace
