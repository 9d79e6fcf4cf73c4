// The generic preference file over a real media root: size limits on read and write, corrupt
// documents, confirmation by a fresh read, reset, and ordering on the file's queue.
#include "domain/media/media_library_exception.h"
#include "storage/filesystem/io_media_library_file_system.h"
#include "storage/preferences/atomic_json_preferences_file.h"

#include "support/forwarding_media_file_system.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace qf {
namespace {

// Drives one AtomicJsonPreferencesFile over a temporary directory, using a one-field document
// whose codec can be made to throw. Calls go through load, replace, update and reset, and the
// outcome is checked against the raw bytes on disk, which the fixture reads and writes through
// QFile past the code under test. Failures come from three places: the codec functions, bytes
// planted on disk, and the file system's switches. The helper declared here turns a failing task
// into its failure code, so a test can compare it with an enum value.
constexpr auto preferencesFileFailureOf = testing::failureOf<AtomicJsonPreferencesException>;

// The real file system with switchable write and delete failures.
class FlakyPreferencesFileSystem final : public testing::ForwardingMediaFileSystem {
 public:
  explicit FlakyPreferencesFileSystem(const QString &root)
      : ForwardingMediaFileSystem(std::make_unique<IoMediaLibraryFileSystem>(root)) {}
  // Each switch is looked at when the call is made, so a test can flip it between operations on
  // the same file object. Reads are not overridden here: a load still sees the real disk while
  // writes fail, and the confirmation test depends on that.
  bool failWrites = false;
  bool failDeletes = false;

  QCoro::Task<> writeTextFileAtomically(QString path, QString text) override {
    if (failWrites) return refuse(MediaLibraryFailureCode::storageWriteFailed);
    return ForwardingMediaFileSystem::writeTextFileAtomically(std::move(path), std::move(text));
  }
  QCoro::Task<> deleteFile(QString path) override {
    if (failDeletes) return refuse(MediaLibraryFailureCode::storageDeleteFailed);
    return ForwardingMediaFileSystem::deleteFile(std::move(path));
  }

 private:
  // Being a coroutine, this stores the exception in the task it returns, so the caller meets it at
  // the co_await and not at the call.
  static QCoro::Task<> refuse(MediaLibraryFailureCode code) {
    throw MediaLibraryException(code);
    // Not reached, but its presence makes the function a coroutine; without it the throw would
    // leave the call directly.
    co_return;
  }
};

// A tiny value: one text field "t", refused when it is "refuse".
struct NoteValue {
  std::string text;
  bool operator==(const NoteValue &) const = default;
};

// Rejects by throwing. The tests expect the file to report such a throw as storeCorrupt instead of
// letting the std::runtime_error through.
NoteValue decodeNote(const Json &document) {
  // The key set is checked first, so the lookup of "t" happens only when that key is there.
  if (!hasExactKeys(document, {"t"}) || !document["t"].is_string()) throw std::runtime_error("shape");
  NoteValue value{document["t"].get<std::string>()};
  if (value.text == "refuse") throw std::runtime_error("refused");
  return value;
}

Json encodeNote(const NoteValue &value) {
  // One value that cannot be encoded, so a save can fail before there is a document to write.
  if (value.text == "unencodable") throw std::runtime_error("unencodable");
  Json document = Json::object();
  document["t"] = value.text;
  return document;
}

class AtomicJsonPreferencesFileTest : public ::testing::Test {
 protected:
  // In bytes and inclusive: 64 is accepted, 65 is refused on both save and load.
  static constexpr std::int64_t kMax = 64;
  AtomicJsonPreferencesFileTest()
      : fileSystem_(root_.path()),
        file_(&fileSystem_, QStringLiteral("note.json"), kMax, NoteValue{"default"}, decodeNote, encodeNote) {}

  QString path() const { return root_.filePath(QStringLiteral("note.json")); }
  // Replaces the whole file. A failed open ends only this helper, not the test that called it.
  void writeRaw(const QByteArray &bytes) {
    QFile out(path());
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
  }
  // An absent file and an empty one both read as empty bytes, so tests that care about absence ask
  // QFile::exists.
  QByteArray readRaw() const {
    QFile in(path());
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
  }
  // {"t":"aaa..."} of exactly `size` bytes.
  static NoteValue noteOfEncodedSize(int size) { return NoteValue{std::string(size - 8, 'a')}; }

  // Members are built in this order: the file system needs the directory's path and the file needs
  // the file system. Destruction runs backwards, so the directory goes last.
  QTemporaryDir root_;
  FlakyPreferencesFileSystem fileSystem_;
  AtomicJsonPreferencesFile<NoteValue> file_;
};

TEST_F(AtomicJsonPreferencesFileTest, AbsentFileIsTheDefaultAndSavesAreWrittenCompactly) {
  EXPECT_EQ(waitForTask(file_.load()), NoteValue{"default"});
  // Reset with nothing to delete still succeeds.
  EXPECT_EQ(waitForTask(file_.reset()), NoteValue{"default"});
  EXPECT_EQ(waitForTask(file_.replace(NoteValue{"x"})), NoteValue{"x"});
  EXPECT_EQ(readRaw(), QByteArray(R"({"t":"x"})"));
  EXPECT_EQ(waitForTask(file_.load()), NoteValue{"x"});
  // The mask keeps only the read bits of group and others; an empty result means neither may read
  // the file.
  EXPECT_EQ(QFile::permissions(path()) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

TEST_F(AtomicJsonPreferencesFileTest, SizeLimitOnReadAndOnEncodedValues) {
  // The frame {"t":""} takes 8 bytes, so 56 letters make a document of exactly 64.
  EXPECT_EQ(waitForTask(file_.replace(noteOfEncodedSize(kMax))), noteOfEncodedSize(kMax));
  EXPECT_EQ(readRaw().size(), kMax);
  EXPECT_EQ(waitForTask(file_.load()), noteOfEncodedSize(kMax));
  EXPECT_EQ(preferencesFileFailureOf(file_.replace(noteOfEncodedSize(kMax + 1))),
            AtomicJsonPreferencesFailure::invalidInput);
  EXPECT_EQ(preferencesFileFailureOf(file_.replace(NoteValue{"unencodable"})),
            AtomicJsonPreferencesFailure::invalidInput);
  EXPECT_EQ(readRaw().size(), kMax) << "a refused save leaves the old file untouched";

  // 6 bytes, 57 letters and 2 bytes make 65. The JSON is well formed and has the right shape, so
  // only its size can be the reason for the refusal.
  writeRaw(QByteArray(R"({"t":")") + QByteArray(kMax - 7, 'b') + QByteArray(R"("})"));
  EXPECT_EQ(preferencesFileFailureOf(file_.load()), AtomicJsonPreferencesFailure::storeCorrupt);
}

TEST_F(AtomicJsonPreferencesFileTest, CorruptDocumentsBlockSavesUntilReset) {
  // In order: two documents that are not objects, a trailing comma, a repeated key, bytes that are
  // not UTF-8, a value the decoder refuses, and a number where text belongs.
  const std::vector<QByteArray> corrupt = {
      "null", "[]", R"({"t":"a",})", R"({"t":"a","t":"b"})", "\xff\xfe", R"({"t":"refuse"})", R"({"t":1})"};
  for (const auto &bytes : corrupt) {
    SCOPED_TRACE(bytes.toStdString());
    writeRaw(bytes);
    EXPECT_EQ(preferencesFileFailureOf(file_.load()), AtomicJsonPreferencesFailure::storeCorrupt);
    EXPECT_EQ(preferencesFileFailureOf(file_.replace(NoteValue{"new"})), AtomicJsonPreferencesFailure::storeCorrupt);
    EXPECT_EQ(preferencesFileFailureOf(file_.update([](const NoteValue &) { return NoteValue{"new"}; })),
              AtomicJsonPreferencesFailure::storeCorrupt);
    EXPECT_EQ(readRaw(), bytes) << "the corrupt file stays in place";
  }
  EXPECT_EQ(waitForTask(file_.reset()), NoteValue{"default"});
  EXPECT_FALSE(QFile::exists(path()));
  EXPECT_EQ(waitForTask(file_.replace(NoteValue{"new"})), NoteValue{"new"});
}

TEST_F(AtomicJsonPreferencesFileTest, UnreadableFileIsStorageUnavailable) {
  // A directory under the file's name exists but cannot be read, replaced or deleted as a file, so
  // the failures come from storage and not from content.
  ASSERT_TRUE(QDir(root_.path()).mkdir(QStringLiteral("note.json")));
  EXPECT_EQ(preferencesFileFailureOf(file_.load()), AtomicJsonPreferencesFailure::storageUnavailable);
  EXPECT_EQ(preferencesFileFailureOf(file_.replace(NoteValue{"x"})), AtomicJsonPreferencesFailure::storageUnavailable);
  EXPECT_EQ(preferencesFileFailureOf(file_.reset()), AtomicJsonPreferencesFailure::resetUnconfirmed);
}

TEST_F(AtomicJsonPreferencesFileTest, ConfirmationDecidesWhetherASaveOrResetHappened) {
  ASSERT_NO_THROW(waitForTask(file_.replace(NoteValue{"kept"})));
  fileSystem_.failWrites = true;
  EXPECT_EQ(waitForTask(file_.replace(NoteValue{"kept"})), NoteValue{"kept"})
      << "a failed write of the value the file already holds is confirmed";
  // The disk still holds "kept", which differs from "other", so reading it back cannot confirm the
  // save.
  EXPECT_EQ(preferencesFileFailureOf(file_.replace(NoteValue{"other"})), AtomicJsonPreferencesFailure::saveUnconfirmed);
  EXPECT_EQ(waitForTask(file_.load()), NoteValue{"kept"});
  fileSystem_.failWrites = false;
  fileSystem_.failDeletes = true;
  EXPECT_EQ(preferencesFileFailureOf(file_.reset()), AtomicJsonPreferencesFailure::resetUnconfirmed);
  fileSystem_.failDeletes = false;
  EXPECT_EQ(waitForTask(file_.reset()), NoteValue{"default"});
}

TEST_F(AtomicJsonPreferencesFileTest, UpdatesQueuedBackToBackBothApplyAndChangeFailuresPassThrough) {
  // Both updates are made before either is awaited. If the second took its input when it was
  // queued, it would start from "default" and "+1" would be lost.
  auto first = file_.update([](const NoteValue &v) { return NoteValue{v.text + "+1"}; });
  auto second = file_.update([](const NoteValue &v) { return NoteValue{v.text + "+2"}; });
  EXPECT_EQ(waitForTask(std::move(first)), NoteValue{"default+1"});
  EXPECT_EQ(waitForTask(std::move(second)), NoteValue{"default+1+2"});
  // A type unrelated to the preference exceptions shows that what the change function throws
  // reaches the caller unwrapped.
  struct ChangeRefused {};
  EXPECT_THROW(waitForTask(file_.update([](const NoteValue &) -> NoteValue { throw ChangeRefused{}; })), ChangeRefused);
  EXPECT_EQ(waitForTask(file_.load()), NoteValue{"default+1+2"});
}

}  // namespace
}  // namespace qf
