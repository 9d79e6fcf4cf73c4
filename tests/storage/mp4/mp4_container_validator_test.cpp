// The random-access, file and streaming forms of the MP4 box check must agree on every input.
#include "storage/mp4/mp4_container_validator.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"

#include "core/async/wait_for_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qf {
namespace {

// Builds one box of `length` bytes in total, header included, with the size written big-endian as
// MP4 requires. box("moov", 9) gives 00 00 00 09, the type and one 'x'. The wide form puts 1 in
// the 32-bit field and the real size in eight bytes after the type, so its header takes 16 bytes
// instead of 8.
QByteArray box(const char *type, qint64 length, bool wide = false) {
  QByteArray out;
  auto put32 = [&out](quint32 v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.append(char((v >> shift) & 0xff));
  };
  if (wide) {
    put32(1);
    out.append(type, 4);
    for (int shift = 56; shift >= 0; shift -= 8) out.append(char((quint64(length) >> shift) & 0xff));
  } else {
    put32(quint32(length));
    out.append(type, 4);
  }
  // By now `out` holds just the 8- or 16-byte header. A `length` below that adds no padding, and
  // the box then declares less than it contains.
  out.append(QByteArray(length - out.size() > 0 ? length - out.size() : 0, 'x'));
  return out;
}

// 16 + 9 + 9 = 34 bytes: moov and mdat carry one payload byte each. The tests below that announce
// a total of 34 depend on this sum.
QByteArray smallest() { return box("ftyp", 16) + box("moov", 9) + box("mdat", 9); }

enum class Outcome { valid, invalid };

bool randomAccessValid(const QByteArray &bytes) {
  // The coroutine reaches `bytes` through the lambda object, so `read` has to outlive the task;
  // waiting for the task inside this function ensures that. mid() clips at the end of the data, so
  // a read past it comes back short.
  Mp4RandomAccessRead read = [bytes](qint64 offset, qint64 length) -> QCoro::Task<QByteArray> {
    co_return bytes.mid(offset, length);
  };
  try {
    waitForTask(Mp4ContainerValidator::validateRandomAccess(bytes.size(), read));
    return true;
  } catch (const InvalidMp4ContainerException &) {
    return false;
  }
}

bool fileValid(const QByteArray &bytes) {
  QTemporaryDir dir;
  const QString path = dir.filePath("clip.mp4");
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
  // Closing flushes the buffered bytes before the validator opens the same path by name.
  file.close();
  try {
    waitForTask(Mp4ContainerValidator::validateFile(path));
    return true;
  } catch (const InvalidMp4ContainerException &) {
    return false;
  }
}

bool streamingValid(const QByteArray &bytes, qint64 piece) {
  StreamingMp4PlaintextValidator validator;
  try {
    validator.begin(bytes.size());
    // `piece` must be positive or the loop would not advance. With 34 bytes and a piece of 7 the
    // validator gets 7, 7, 7, 7 and 6, since mid() shortens the last one.
    for (qint64 at = 0; at < bytes.size(); at += piece) validator.add(bytes.mid(at, piece));
    validator.finish();
    return true;
  } catch (const InvalidMp4ContainerException &) {
    validator.abort();
    return false;
  }
}

struct Case {
  std::string name;
  QByteArray bytes;
  Outcome outcome;
};

std::vector<Case> cases() {
  QByteArray boxes4096 = box("ftyp", 16) + box("moov", 9) + box("mdat", 9);
  // Counting starts at 3 because three boxes are already there, so 4093 more make 4096, the
  // largest accepted number.
  for (int i = 3; i < 4096; ++i) boxes4096 += box("free", 8);
  // The refused inputs are mostly padded to 32 bytes or more, so that their length alone does not
  // explain the refusal. For instance "ftyp of 8 bytes" adds a free box to reach 8 + 9 + 9 + 8 =
  // 34.
  return {
      {"31 bytes", QByteArray(31, 0), Outcome::invalid},
      {"smallest valid (34 bytes)", smallest(), Outcome::valid},
      {"empty moov and mdat (32 bytes)", box("ftyp", 16) + box("moov", 8) + box("mdat", 8), Outcome::invalid},
      {"mdat header only", box("ftyp", 16) + box("moov", 9) + box("mdat", 8) + box("free", 9), Outcome::invalid},
      {"ftyp of 8 bytes", box("ftyp", 8) + box("moov", 9) + box("mdat", 9) + box("free", 8), Outcome::invalid},
      {"free before ftyp", box("free", 8) + smallest(), Outcome::invalid},
      {"last box of size 0",
       box("ftyp", 16) + box("moov", 9) +
           [] {
             QByteArray b = box("mdat", 20);
             // Zeroing the size field means "up to the end of the input", which the MP4 format
             // allows for the last box.
             b[0] = b[1] = b[2] = b[3] = 0;
             return b;
           }(),
       Outcome::valid},
      {"64-bit size", box("ftyp", 16) + box("moov", 9) + box("mdat", 24, true), Outcome::valid},
      {"64-bit size past the end", box("ftyp", 16) + box("moov", 9) + box("mdat", 24, true).left(20), Outcome::invalid},
      {"4096 boxes", boxes4096, Outcome::valid},
      {"4097 boxes", boxes4096 + box("free", 8), Outcome::invalid},
      {"three trailing bytes", smallest() + QByteArray(3, 0), Outcome::invalid},
      {"box longer than input", box("ftyp", 16) + box("moov", 9) + box("mdat", 10).left(9), Outcome::invalid},
  };
}

TEST(Mp4ContainerValidatorTest, AllFormsAgreeOnTheStructuralRules) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const bool expected = c.outcome == Outcome::valid;
    EXPECT_EQ(randomAccessValid(c.bytes), expected);
    EXPECT_EQ(fileValid(c.bytes), expected);
    // Leaves out the 31-byte case; begin() refusing that total has its own check in
    // RefusesOutOfOrderUse.
    if (c.bytes.size() >= 32) {
      // Single bytes split each box header, pieces of 7 drift across the 8-byte headers, and the
      // full size delivers everything in one call.
      EXPECT_EQ(streamingValid(c.bytes, 1), expected);
      EXPECT_EQ(streamingValid(c.bytes, 7), expected);
      EXPECT_EQ(streamingValid(c.bytes, c.bytes.size()), expected);
    }
  }
}

TEST(Mp4ContainerValidatorTest, ReadFailuresAreReadErrors) {
  Mp4RandomAccessRead failing = [](qint64, qint64) -> QCoro::Task<QByteArray> {
    throw std::runtime_error("disk");
    // Not reached, but it makes the lambda a coroutine, so the exception travels inside the task
    // instead of leaving the call directly.
    co_return QByteArray();
  };
  EXPECT_THROW(waitForTask(Mp4ContainerValidator::validateRandomAccess(64, failing)), Mp4ContainerReadException);
  Mp4RandomAccessRead shortRead = [](qint64, qint64 length) -> QCoro::Task<QByteArray> {
    co_return QByteArray(length - 1, 0);
  };
  EXPECT_THROW(waitForTask(Mp4ContainerValidator::validateRandomAccess(64, shortRead)), Mp4ContainerReadException);

  QTemporaryDir dir;
  EXPECT_THROW(waitForTask(Mp4ContainerValidator::validateFile(dir.filePath("missing.mp4"))),
               Mp4ContainerReadException);
  EXPECT_THROW(waitForTask(Mp4ContainerValidator::validateFile(dir.path())), Mp4ContainerReadException);
  QFile file(dir.filePath("real.mp4"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(smallest());
  file.close();
  ASSERT_TRUE(QFile::link(dir.filePath("real.mp4"), dir.filePath("link.mp4")));
  // The link's target passes on the next line, so it is the link itself that is refused, and as a
  // read error.
  EXPECT_THROW(waitForTask(Mp4ContainerValidator::validateFile(dir.filePath("link.mp4"))), Mp4ContainerReadException);
  EXPECT_NO_THROW(waitForTask(Mp4ContainerValidator::validateFile(dir.filePath("real.mp4"))));
}

TEST(StreamingMp4PlaintextValidatorTest, RefusesOutOfOrderUse) {
  {
    StreamingMp4PlaintextValidator v;
    EXPECT_THROW(v.add(smallest()), InvalidMp4ContainerException);  // before begin
  }
  {
    StreamingMp4PlaintextValidator v;
    v.begin(34);
    EXPECT_THROW(v.begin(34), InvalidMp4ContainerException);
    EXPECT_THROW(v.add(QByteArray()), InvalidMp4ContainerException);
  }
  {
    StreamingMp4PlaintextValidator v;
    v.begin(34);
    EXPECT_THROW(v.add(smallest() + "x"), InvalidMp4ContainerException);  // past the total
  }
  {
    StreamingMp4PlaintextValidator v;
    v.begin(34);
    v.add(smallest().left(30));
    EXPECT_THROW(v.finish(), InvalidMp4ContainerException);                 // before every byte arrived
    // These are the four bytes that were lacking, yet they come too late: a failed finish() cannot
    // be resumed.
    EXPECT_THROW(v.add(smallest().mid(30)), InvalidMp4ContainerException);  // finished is final
  }
  {
    StreamingMp4PlaintextValidator v;
    v.begin(34);
    v.abort();
    EXPECT_THROW(v.add(smallest()), InvalidMp4ContainerException);
    EXPECT_THROW(v.finish(), InvalidMp4ContainerException);
  }
  // One below and one above the accepted totals; the upper limit itself is accepted after the
  // loop.
  for (qint64 total : {qint64(31), StreamingMp4PlaintextValidator::kMaxTotalLength + 1}) {
    StreamingMp4PlaintextValidator v;
    EXPECT_THROW(v.begin(total), InvalidMp4ContainerException);
  }
  StreamingMp4PlaintextValidator ok;
  EXPECT_NO_THROW(ok.begin(StreamingMp4PlaintextValidator::kMaxTotalLength));
}

TEST(StreamingMp4PlaintextValidatorTest, FtypIsCheckedAsSoonAsItsHeaderArrives) {
  StreamingMp4PlaintextValidator v;
  v.begin(64);
  // 64 bytes were announced and 8 arrive, so the error has to come from add() without waiting for
  // finish().
  EXPECT_THROW(v.add(box("free", 8)), InvalidMp4ContainerException);
}

}  // namespace
}  // namespace qf
