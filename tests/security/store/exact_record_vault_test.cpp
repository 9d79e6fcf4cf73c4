// The exact-record vault over a real platform store and the in-memory keychain: exact round trips,
// every kind of corrupt record, the size cap, keychain failures and time-outs in both failure styles,
// read-backs that disagree, the explicit reset of a corrupt record, one lane per store and key, and
// keyed records of one form, each bound to its key.
#include "security/store/exact_record_vault.h"

#include "core/async/wait_for_task.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qf {
namespace {

using namespace std::chrono_literals;

// The defaulted comparison covers both fields, so a loaded note equals an expected one only when
// label and count both match.
struct Note {
  QString label;
  qint64 count = 0;
  bool operator==(const Note &) const = default;
};

// The code is kept as the exception's text, and codeOf hands it back through what(), so the tests
// can compare plain strings.
class NoteVaultError : public std::runtime_error {
 public:
  explicit NoteVaultError(const std::string &code) : std::runtime_error(code) {}
};

// A JSON record in the text-code style, read with the strict field reader.
struct NoteRules : ExactJsonRecordRules<NoteRules> {
  using Record = Note;
  static constexpr char kStorageKey[] = "quillfence.test.note.v1";
  // The cap counts the bytes of the encoded text, not the characters of the label. An empty label
  // with a one-digit count already takes 34 bytes, which leaves 30 for the label. A label of 40
  // letters gives 74 bytes and is refused.
  static constexpr std::size_t kMaxRecordBytes = 64;
  static constexpr qint64 kVersion = 3;
  static constexpr std::array<std::string_view, 3> kKeys{"version", "label", "count"};

  // The order of the pairs here is the order in the stored text, which the first test compares
  // byte for byte. Moving a pair changes what is written, although records in another order still
  // load.
  static Json toJson(const Note &note) {
    return Json{{"version", kVersion}, {"label", note.label.toStdString()}, {"count", note.count}};
  }
  // Reads only the label and the count. The version is not looked at here, yet a record with
  // version 2 must be refused, so that check has to happen before or around this call.
  static Note fromJson(const Json &record) {
    Note note{requireField<QString>(record, "label", CorruptVaultField{}),
              requireField<qint64>(record, "count", CorruptVaultField{})};
    // A count of -1 is a well-formed integer and passes the typed field read, so only this line
    // makes it a corrupt record.
    if (note.count < 0) throw CorruptVaultField{};
    return note;
  }
  // These five functions build an error and return it without throwing. The text-code tests expect
  // a keychain failure or time-out to surface as this one.
  static NoteVaultError unavailable() { return NoteVaultError("unavailable"); }
  static NoteVaultError corrupt() { return NoteVaultError("corrupt"); }
  static NoteVaultError tooLarge() { return NoteVaultError("too_large"); }
  static NoteVaultError writeConflict() { return NoteVaultError("write_conflict"); }
  static NoteVaultError deleteConflict() { return NoteVaultError("delete_conflict"); }
};

// The same record whose keychain failures reach the caller unchanged.
struct PassThroughNoteRules : NoteRules {
  // Repeats the key of NoteRules, so vaults of both rule sets address the same keychain item.
  static constexpr char kStorageKey[] = "quillfence.test.note.v1";
  // The deleted declaration hides the inherited unavailable(). Without it the base version would
  // be found, and failures would arrive as "unavailable" instead of the keychain's own exception.
  static void unavailable() = delete;
};

// A record that is not JSON: a fixed text.
struct MarkRules {
  using Record = std::string;
  static constexpr char kStorageKey[] = "quillfence.test.mark.v1";
  // Encodes whatever text it is given, with no cap and no check. The restriction to one accepted
  // value lies in decode alone.
  std::optional<SecretBytes> encode(const std::string &mark) const { return secretText(mark); }
  std::optional<std::string> decode(const SecretBytes &stored) const {
    std::string text(stored.begin(), stored.end());
    // The match is exact, so a stored "off" gives no value, and a load then reports
    // "corrupt_mark".
    if (text != "on") return std::nullopt;
    return text;
  }
  // There are no unavailable or conflict errors in these rules. The mark test changes records only
  // through the WithOutcome calls, which return a VaultMutation where the other style would throw
  // such an error.
  static NoteVaultError corrupt() { return NoteVaultError("corrupt_mark"); }
  static NoteVaultError tooLarge() { return NoteVaultError("too_large"); }
};

// Notes kept one per key, each record bound to its key: a note copied under another key is corrupt.
struct KeyedNoteRules {
  using Record = Note;
  // Each rules object carries the owner it expects. encode writes it into the record and decode
  // compares it, which is what ties a record to its key.
  QString owner;
  std::optional<SecretBytes> encode(const Note &note) const {
    // The count is not stored and decode fills in 0, so only notes whose count is 0 come back
    // equal. The limit of 64 is passed by hand because these rules have no kMaxRecordBytes.
    return encodeExactVaultRecord(Json{{"owner", owner.toStdString()}, {"label", note.label.toStdString()}}, 64);
  }
  std::optional<Note> decode(const SecretBytes &stored) const {
    const auto parsed = parseStrictJson(std::string(stored.begin(), stored.end()));
    // The parse result is tested first because the later checks dereference it. An owner field
    // that is missing or of another type yields no value and so differs from owner too. A record
    // written for "porch" and decoded by rules for "yard" stops here.
    if (!parsed || !hasExactKeys(*parsed, {"owner", "label"}) || exactField<QString>(*parsed, "owner") != owner) {
      return std::nullopt;
    }
    return Note{*exactField<QString>(*parsed, "label"), 0};
  }
  static NoteVaultError unavailable() { return NoteVaultError("unavailable"); }
  static NoteVaultError corrupt() { return NoteVaultError("corrupt"); }
  static NoteVaultError tooLarge() { return NoteVaultError("too_large"); }
  static NoteVaultError writeConflict() { return NoteVaultError("write_conflict"); }
  static NoteVaultError deleteConflict() { return NoteVaultError("delete_conflict"); }
};

// Runs the task to its end and turns the way it ended into one string, dropping any result. An
// exception of a type not listed here leaves the function and fails the test, so an unexpected
// error is not mistaken for a known code.
template <typename T>
std::string codeOf(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
    return "ok";
  } catch (const NoteVaultError &error) {
    return error.what();
  } catch (const KeychainException &error) {
    return error.what();
  } catch (const SecretStoreTimeoutError &) {
    // A fixed word stands for the time-out, so the tests rely on its type and not on its message.
    return "timeout";
  }
}

class ExactRecordVaultTest : public ::testing::Test {
 protected:
  ExactRecordVaultTest() {
    auto keychain = std::make_unique<InMemoryKeychain>();
    // The raw pointer must be taken before the move, since the unique_ptr is null afterwards. The
    // store owns the keychain, so keychain_ is valid only while store_ lives.
    keychain_ = keychain.get();
    store_ = std::make_unique<PlatformSecretStore>(std::move(keychain));
  }
  // Waits for keychain calls still in flight before the members are destroyed. A test that holds
  // calls at a gate must release it first, or this wait would not end.
  ~ExactRecordVaultTest() override { waitForTask(store_->quiesceForAccountDeletion()); }
  // Changes the item map directly, so no hook runs and no keychain write is counted. The hooks can
  // therefore call it without triggering themselves.
  void put(const std::string &value) { keychain_->items()[key_] = secretText(value); }
  // An absent item gives nullopt, which keeps it apart from an item with unexpected text.
  std::optional<std::string> stored() const {
    const auto found = keychain_->items().find(key_);
    if (found == keychain_->items().end()) return std::nullopt;
    return std::string(found->second.begin(), found->second.end());
  }
  // The hook throws before the keychain acts, so the failed operation leaves the items as they
  // were. The operation is captured by value because the hook outlives this call.
  void failEvery(KeychainOperation operation) {
    keychain_->setBeforeCall([operation](const KeychainCall &call) -> QCoro::Task<> {
      if (call.operation == operation) throw KeychainException(KeychainFailure::unavailable);
      co_return;
    });
  }

  InMemoryKeychain *keychain_ = nullptr;
  std::unique_ptr<PlatformSecretStore> store_;
  // This is the item that put and stored work on. The mark and keyed tests use other keys and
  // reach into items() themselves.
  const QString key_ = QString::fromLatin1(NoteRules::kStorageKey);
};

TEST_F(ExactRecordVaultTest, WritesCanonicalRecordsReadsThemBackAndDeletesThem) {
  ExactRecordVault<NoteRules> vault(*store_);
  // A key with no item is a normal result, an empty optional, and not an error.
  EXPECT_FALSE(waitForTask(vault.load()).has_value());
  const Note note{QStringLiteral("h\u00e9"), 7};
  const Note written = waitForTask(vault.onLane([&]() { return vault.write(note); }));
  EXPECT_EQ(written, note);
  // The text has no spaces and keeps the key order of toJson. The letter U+00E9 is stored as its
  // two UTF-8 bytes, C3 A9, and not as an escape.
  EXPECT_EQ(*stored(), "{\"version\":3,\"label\":\"h\xc3\xa9\",\"count\":7}");
  EXPECT_EQ(waitForTask(vault.load()), note);
  // Keys in another order are still the same exact record.
  put(R"({"count":7,"label":"x","version":3})");
  // The outer parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(waitForTask(vault.load()), (Note{QStringLiteral("x"), 7}));
  waitForTask(vault.onLane([&]() { return vault.remove(); }));
  EXPECT_FALSE(stored());
  // Deleting an absent record is confirmed too.
  waitForTask(vault.onLane([&]() { return vault.remove(); }));
}

TEST_F(ExactRecordVaultTest, EveryCorruptRecordFailsClosedAndIsNeverReplaced) {
  ExactRecordVault<NoteRules> vault(*store_);
  // Each text departs from a valid record in one way, so a failure points at one rule. The strict
  // reader converts nothing: 3.0 is not the integer 3, and neither is "3". The entry over the cap
  // is otherwise valid, but its 40-letter label makes it 74 bytes long.
  const struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"not JSON", "not json"},
      {"not an object", "[3]"},
      {"wrong version", R"({"version":2,"label":"x","count":1})"},
      {"version as text", R"({"version":"3","label":"x","count":1})"},
      {"version as real", R"({"version":3.0,"label":"x","count":1})"},
      {"missing key", R"({"version":3,"label":"x"})"},
      {"extra key", R"({"version":3,"label":"x","count":1,"more":1})"},
      {"duplicate key", R"({"version":3,"label":"x","count":1,"count":1})"},
      {"count as real", R"({"version":3,"label":"x","count":1.0})"},
      {"label null", R"({"version":3,"label":null,"count":1})"},
      {"field rule", R"({"version":3,"label":"x","count":-1})"},
      {"over the cap", R"({"version":3,"label":")" + std::string(40, 'x') + R"(","count":1})"},
      {"trailing data", R"({"version":3,"label":"x","count":1}{})"},
  };
  for (const auto &c : cases) {
    put(c.text);
    EXPECT_EQ(codeOf(vault.load()), "corrupt") << c.what;
    // The failed load must leave the stored text byte for byte as it was, so the record can still
    // be examined or reset.
    EXPECT_EQ(*stored(), c.text) << c.what;
  }
  // put does not go through a keychain call, so a count above zero could come only from the vault.
  EXPECT_EQ(keychain_->callCount(KeychainOperation::write), 0);
}

TEST_F(ExactRecordVaultTest, TheResetRemovesOnlyACorruptRecord) {
  ExactRecordVault<NoteRules> vault(*store_);
  const auto reset = [&] {
    // The first error is for a record that is absent or readable, the second for one that is still
    // there after the delete. Both are supplied by the caller and not by the rules.
    return vault.onLane([&]() { return vault.removeCorrupt(NoteVaultError("not_corrupt"), NoteVaultError("gone?")); });
  };
  EXPECT_EQ(codeOf(reset()), "not_corrupt");
  put(R"({"version":3,"label":"x","count":1})");
  EXPECT_EQ(codeOf(reset()), "not_corrupt");
  // An empty object is valid JSON but lacks the required keys, so it counts as corrupt and may be
  // removed.
  put("{}");
  EXPECT_EQ(codeOf(reset()), "ok");
  EXPECT_FALSE(stored());
  // The keychain reports the delete but keeps the item: never a success.
  put("{}");
  keychain_->setAfterCall([this](const KeychainCall &call) -> QCoro::Task<> {
    // Putting the item back after the delete leaves the call successful but its effect undone,
    // which only a read-back can notice.
    if (call.operation == KeychainOperation::remove) keychain_->items()[key_] = secretText("{}");
    co_return;
  });
  EXPECT_EQ(codeOf(reset()), "gone?");
}

TEST_F(ExactRecordVaultTest, TextCodeStyleMapsEveryKeychainFailureAndEveryDisagreement) {
  const Note note{QStringLiteral("x"), 1};
  // With 60 letters the record comes to 94 bytes, well over the cap of 64, so no keychain hook is
  // needed for that case.
  const Note large{QString(60, u'x'), 1};
  // One row of the table: arrange sets items and hooks, act starts the operation on a new vault,
  // and code is what codeOf must return.
  struct Case {
    const char *what;
    std::function<void()> arrange;
    std::function<QCoro::Task<>(ExactRecordVault<NoteRules> &)> act;
    std::string code;
  };
  // The note is captured by value because the parameter is gone once this function returns, while
  // the task may still run. The vault can be a reference since the loop keeps it alive until the
  // task is done. The inner coroutine drops the written note so that every act has the same return
  // type.
  const auto write = [&](ExactRecordVault<NoteRules> &v, Note n) -> QCoro::Task<> {
    return v.onLane([&v, n]() -> QCoro::Task<> { co_await v.write(n); });
  };
  const auto remove = [](ExactRecordVault<NoteRules> &v) -> QCoro::Task<> {
    return v.onLane([&v]() { return v.remove(); });
  };
  // The vault is passed to the inner coroutine as a parameter and not captured. The coroutine
  // frame keeps its parameters, whereas captures would vanish with the temporary lambda.
  const auto load = [](ExactRecordVault<NoteRules> &v) -> QCoro::Task<> {
    return [](ExactRecordVault<NoteRules> &vault) -> QCoro::Task<> { co_await vault.load(); }(v);
  };
  const std::vector<Case> cases{
      {"read fails", [&] { failEvery(KeychainOperation::read); }, load, "unavailable"},
      {"write fails", [&] { failEvery(KeychainOperation::write); }, [&](auto &v) { return write(v, note); },
       "unavailable"},
      {"read-back fails", [&] { failEvery(KeychainOperation::read); }, [&](auto &v) { return write(v, note); },
       "unavailable"},
      {"delete fails", [&] { failEvery(KeychainOperation::remove); }, remove, "unavailable"},
      {"too large", [] {}, [&](auto &v) { return write(v, large); }, "too_large"},
      {"write kept the older value",
       [&] {
         // The older note is seeded and then put back after the write. The read-back finds a
         // readable record whose label is "old" and not "x", which is a conflict and not a corrupt
         // record.
         put(R"({"version":3,"label":"old","count":1})");
         keychain_->setAfterCall([this](const KeychainCall &call) -> QCoro::Task<> {
           if (call.operation == KeychainOperation::write) put(R"({"version":3,"label":"old","count":1})");
           co_return;
         });
       },
       [&](auto &v) { return write(v, note); }, "write_conflict"},
      {"write dropped",
       [&] {
         // Here the write call succeeds but the read-back finds no item, and that counts as a
         // conflict as well.
         keychain_->setAfterCall([this](const KeychainCall &call) -> QCoro::Task<> {
           if (call.operation == KeychainOperation::write) keychain_->items().erase(key_);
           co_return;
         });
       },
       [&](auto &v) { return write(v, note); }, "write_conflict"},
      // A call that timed out may still have taken effect: the read-back decides.
      {"write timed out after it landed",
       [&] {
         // An after-call hook throws once the item is stored. The read-back finds the note that
         // was meant, so the time-out is not reported.
         keychain_->setAfterCall([](const KeychainCall &call) -> QCoro::Task<> {
           if (call.operation == KeychainOperation::write) throw KeychainException(KeychainFailure::timedOut);
           co_return;
         });
       },
       [&](auto &v) { return write(v, note); }, "ok"},
      {"write timed out before it landed",
       [&] {
         // A before-call hook throws before anything is stored. The read-back shows no change, and
         // since the call itself failed the answer is "unavailable" and not "write_conflict".
         keychain_->setBeforeCall([](const KeychainCall &call) -> QCoro::Task<> {
           if (call.operation == KeychainOperation::write) throw KeychainException(KeychainFailure::timedOut);
           co_return;
         });
       },
       [&](auto &v) { return write(v, note); }, "unavailable"},
      {"delete timed out after it landed",
       [&] {
         put(R"({"version":3,"label":"x","count":1})");
         keychain_->setAfterCall([](const KeychainCall &call) -> QCoro::Task<> {
           if (call.operation == KeychainOperation::remove) throw KeychainException(KeychainFailure::timedOut);
           co_return;
         });
       },
       remove, "ok"},
      {"delete timed out before it landed",
       [&] {
         // The record is still present after this time-out, so the delete is reported as
         // unavailable. The delete conflict is for a call that claimed success.
         put(R"({"version":3,"label":"x","count":1})");
         keychain_->setBeforeCall([](const KeychainCall &call) -> QCoro::Task<> {
           if (call.operation == KeychainOperation::remove) throw KeychainException(KeychainFailure::timedOut);
           co_return;
         });
       },
       remove, "unavailable"},
      {"delete kept the item",
       [&] {
         put(R"({"version":3,"label":"x","count":1})");
         keychain_->setAfterCall([this](const KeychainCall &call) -> QCoro::Task<> {
           if (call.operation == KeychainOperation::remove) put(R"({"version":3,"label":"x","count":1})");
           co_return;
         });
       },
       remove, "delete_conflict"},
  };
  for (const Case &c : cases) {
    // All cases share one keychain, so items and both hooks are cleared before arrange runs. A
    // leftover hook from the previous row would change the result of the next.
    keychain_->items().clear();
    keychain_->setBeforeCall({});
    keychain_->setAfterCall({});
    ExactRecordVault<NoteRules> vault(*store_);
    c.arrange();
    EXPECT_EQ(codeOf(c.act(vault)), c.code) << c.what;
  }
  keychain_->setBeforeCall({});
  keychain_->setAfterCall({});
  // A vault without unavailable() lets the keychain's own failure through.
  failEvery(KeychainOperation::read);
  ExactRecordVault<PassThroughNoteRules> passThrough(*store_);
  EXPECT_EQ(codeOf(passThrough.load()), "KeychainException(unavailable)");
}

TEST_F(ExactRecordVaultTest, AKeychainThatDoesNotAnswerTimesOutInBothStyles) {
  KeychainCallGate gate;
  // The hook holds a copy of the gate, yet releasing the local one below opens it, because copies
  // share their state.
  keychain_->setBeforeCall([gate](const KeychainCall &) -> QCoro::Task<> { co_await gate.wait(); });
  ExactRecordVaultOptions quick;
  quick.storeTimeout = 40ms;
  ExactRecordVault<NoteRules> vault(*store_, quick);
  // The same time-out gives two results: these rules map it to their own error, while the
  // pass-through rules let SecretStoreTimeoutError reach codeOf.
  EXPECT_EQ(codeOf(vault.load()), "unavailable");
  ExactRecordVault<PassThroughNoteRules> passThrough(*store_, quick);
  EXPECT_EQ(codeOf(passThrough.load()), "timeout");
  // Both the write and its read-back run into the 40 ms limit, so the outcome is unconfirmed and
  // both failures are recorded.
  const VaultMutation held = waitForTask(vault.onLane([&]() {
    return vault.writeWithOutcome(Note{QStringLiteral("x"), 1});
  }));
  EXPECT_EQ(held.outcome, VaultMutationOutcome::unconfirmed);
  EXPECT_TRUE(held.callFailure);
  EXPECT_TRUE(held.readBackFailure);
  // The calls that timed out are still held at the gate. They must be let go before the fixture's
  // destructor waits for them.
  gate.release();
}

TEST_F(ExactRecordVaultTest, OutcomeStyleLetsOnlyTheReadBackDecide) {
  ExactRecordVault<MarkRules> vault(*store_);
  const QString markKey = QString::fromLatin1(MarkRules::kStorageKey);
  const auto write = [&] { return waitForTask(vault.onLane([&]() { return vault.writeWithOutcome("on"); })); };
  const auto remove = [&] { return waitForTask(vault.onLane([&]() { return vault.removeWithOutcome(); })); };

  VaultMutation plain = write();
  EXPECT_EQ(plain.outcome, VaultMutationOutcome::confirmed);
  EXPECT_FALSE(plain.callFailure || plain.readBackFailure);
  EXPECT_EQ(*waitForTask(vault.load()), "on");

  // The call reports a failure although the change landed: confirmed, with the call's failure kept.
  keychain_->setAfterCall([](const KeychainCall &call) -> QCoro::Task<> {
    // Reads are left out of the failure, because the read-back has to succeed to show that the
    // change landed.
    if (call.operation != KeychainOperation::read) throw KeychainException(KeychainFailure::failed);
    co_return;
  });
  const VaultMutation landedDelete = remove();
  EXPECT_EQ(landedDelete.outcome, VaultMutationOutcome::confirmed);
  EXPECT_TRUE(landedDelete.callFailure);
  const VaultMutation landedWrite = write();
  EXPECT_EQ(landedWrite.outcome, VaultMutationOutcome::confirmed);

  // The change did not land and the read-back shows the other state: unconfirmed.
  keychain_->setAfterCall([&](const KeychainCall &call) -> QCoro::Task<> {
    // The delete call succeeds, but the item is back before the read-back, so the result rests on
    // the item and not on the call.
    if (call.operation == KeychainOperation::remove) keychain_->items()[markKey] = secretText("on");
    co_return;
  });
  EXPECT_EQ(remove().outcome, VaultMutationOutcome::unconfirmed);
  keychain_->setAfterCall({});
  // A stored value the rules refuse is corrupt for a read, and never confirms a write of another.
  keychain_->items()[markKey] = secretText("off");
  EXPECT_EQ(codeOf(vault.load()), "corrupt_mark");
  keychain_->setAfterCall([&](const KeychainCall &call) -> QCoro::Task<> {
    // The write lands and is then replaced by text that decode refuses. Such a read-back proves
    // nothing about "on", so the write stays unconfirmed.
    if (call.operation == KeychainOperation::write) keychain_->items()[markKey] = secretText("off");
    co_return;
  });
  EXPECT_EQ(write().outcome, VaultMutationOutcome::unconfirmed);
  keychain_->setAfterCall({});
  failEvery(KeychainOperation::write);
  // With the item gone, the read-back works and finds nothing. Had "on" been stored already, the
  // read-back would match and confirm the write although the call failed.
  keychain_->items().erase(markKey);
  const VaultMutation failed = write();
  EXPECT_EQ(failed.outcome, VaultMutationOutcome::unconfirmed);
  EXPECT_TRUE(failed.callFailure);
  EXPECT_FALSE(failed.readBackFailure);
}

TEST_F(ExactRecordVaultTest, VaultsOfOneStoreAndKeyShareOneLaneAndNoOther) {
  // Step `name` holds its lane until `gate` opens; `order` records when each step ran.
  std::vector<std::string> order;
  KeychainCallGate gate;
  // A "+" marks entry to the lane and a "-" the exit. The vault is a generic parameter because the
  // steps use different vault types, and an empty hold lets the step run straight through.
  const auto step = [&](auto &vault, std::string name, std::optional<KeychainCallGate> hold) {
    return vault.onLane([&order, name, hold]() -> QCoro::Task<> {
      order.push_back(name + "+");
      if (hold) co_await hold->wait();
      order.push_back(name + "-");
    });
  };
  PlatformSecretStore other(std::make_unique<InMemoryKeychain>());
  ExactRecordVault<NoteRules> first(*store_);
  ExactRecordVault<NoteRules> second(*store_);
  ExactRecordVault<MarkRules> otherKey(*store_);
  ExactRecordVault<NoteRules> otherStore(other);
  // The options send this vault to the lane of first and second, while its records would still go
  // to the other store. The lane is thus set apart from the place of storage.
  ExactRecordVault<MarkRules> sameLaneElsewhere(other, [&] {
    ExactRecordVaultOptions options;
    options.laneOwner = store_.get();
    options.laneName = QString::fromLatin1(NoteRules::kStorageKey);
    return options;
  }());

  // A QCoro task starts running when it is created, so "a" takes its lane and stops at the gate
  // before the other steps are queued.
  auto a = step(first, "a", gate);
  auto b = step(second, "b", std::nullopt);
  auto c = step(otherKey, "c", std::nullopt);
  auto d = step(otherStore, "d", std::nullopt);
  auto e = step(sameLaneElsewhere, "e", std::nullopt);
  // Another key and another store run at once; the same key, even named from another store, waits.
  waitForTask(std::move(c));
  waitForTask(std::move(d));
  // A sorted copy is compared because the order between separate lanes does not matter. What
  // counts is that neither "b+" nor "e+" is among the five events.
  std::vector<std::string> held = order;
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"a+", "c+", "c-", "d+", "d-"}));
  gate.release();
  waitForTask(std::move(a));
  waitForTask(std::move(b));
  waitForTask(std::move(e));
  // Skips the five events already checked. The rest must be in this exact order, since the shared
  // lane runs its steps one at a time in the order they were queued.
  EXPECT_EQ(std::vector<std::string>(order.begin() + 5, order.end()),
            (std::vector<std::string>{"a-", "b+", "b-", "e+", "e-"}));
  // The fixture's destructor drains only store_, so this second store needs its own drain before
  // it goes out of scope.
  waitForTask(other.quiesceForAccountDeletion());
}

TEST_F(ExactRecordVaultTest, KeyedRecordsKeepOneRecordPerKeyEachBoundToItsKey) {
  const KeyedExactRecordVault<KeyedNoteRules> notes(*store_);
  const QString porchKey = QStringLiteral("quillfence.test.keyed.porch");
  const QString yardKey = QStringLiteral("quillfence.test.keyed.yard");
  // The key chooses the item and the rules object names the owner, so the two must be paired the
  // same way whenever a vault is made for that key.
  auto porch = notes.record(porchKey, KeyedNoteRules{QStringLiteral("porch")});
  auto yard = notes.record(yardKey, KeyedNoteRules{QStringLiteral("yard")});
  EXPECT_EQ(porch.storageKey(), porchKey);
  waitForTask(porch.onLane([&]() { return porch.write(Note{QStringLiteral("front"), 0}); }));
  waitForTask(yard.onLane([&]() { return yard.write(Note{QStringLiteral("back"), 0}); }));
  EXPECT_EQ(waitForTask(porch.load())->label, QStringLiteral("front"));
  EXPECT_EQ(waitForTask(yard.load())->label, QStringLiteral("back"));
  // A vault made again for the same key reads the same record.
  auto again = notes.record(porchKey, KeyedNoteRules{QStringLiteral("porch")});
  EXPECT_EQ(waitForTask(again.load())->label, QStringLiteral("front"));
  // One key's record copied under another key is not that key's record.
  keychain_->items()[yardKey] = keychain_->items()[porchKey];
  // The copied text is well formed, but its owner is "porch" while this vault expects "yard".
  EXPECT_EQ(codeOf(yard.load()), "corrupt");
  waitForTask(porch.onLane([&]() { return porch.remove(); }));
  EXPECT_FALSE(waitForTask(porch.load()).has_value());
  // An empty key is refused by record() itself, before there is a vault or a task to wait for.
  EXPECT_THROW(notes.record(QString(), KeyedNoteRules{}), std::invalid_argument);
}

}  // namespace
}  // namespace qf
