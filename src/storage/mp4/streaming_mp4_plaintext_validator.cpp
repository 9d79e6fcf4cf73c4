/*
 * Checks the box structure as a state machine fed with chunks of any size. It alternates between
 * gathering a header in header_ and counting down bodyToSkip_, and both survive between calls, so
 * a header or body may be split anywhere. begin fixes the total, add drives acceptHeader and
 * startNextBox, and finish gives the verdict.
 */
#include "storage/mp4/streaming_mp4_plaintext_validator.h"

#include "storage/mp4/mp4_container_validator.h"

#include "core/constant_time_bytes.h"

#include <cstring>

namespace qf {

StreamingMp4PlaintextValidator::~StreamingMp4PlaintextValidator() { wipeHeader(); }

void StreamingMp4PlaintextValidator::wipeHeader() noexcept { eraseBytes(std::span<std::uint8_t>(header_)); }

void StreamingMp4PlaintextValidator::begin(qint64 plaintextByteLength) {
  if (begun_ || finished_ || aborted_) throw InvalidMp4ContainerException();
  // The upper limit also keeps the later length arithmetic far from overflow.
  if (plaintextByteLength < Mp4ContainerValidator::kMinimumLength || plaintextByteLength > kMaxTotalLength) {
    throw InvalidMp4ContainerException();
  }
  total_ = plaintextByteLength;
  begun_ = true;
}

void StreamingMp4PlaintextValidator::startNextBox() {
  // acceptHeader measures the room left from this position, because consumed_ has already moved
  // past the header by then.
  boxStart_ = consumed_;
  headerHave_ = 0;
  headerNeed_ = 8;
  wipeHeader();
}

void StreamingMp4PlaintextValidator::acceptHeader() {
  if (boxes_ >= Mp4ContainerValidator::kMaxTopLevelBoxes) throw InvalidMp4ContainerException();
  const std::uint32_t size = (std::uint32_t(header_[0]) << 24) | (std::uint32_t(header_[1]) << 16) |
                             (std::uint32_t(header_[2]) << 8) | std::uint32_t(header_[3]);
  const char *type = reinterpret_cast<const char *>(header_.data() + 4);
  qint64 boxLength = 0;
  const qint64 headerLength = headerNeed_;
  if (size == 1) {
    qint64 value = 0;
    // Checking after each byte keeps the value small enough that the next shift cannot overflow.
    for (int i = 8; i < 16; ++i) {
      value = (value << 8) | header_[i];
      if (value > kMaxTotalLength) throw InvalidMp4ContainerException();
    }
    boxLength = value;
  } else if (size == 0) {
    boxLength = total_ - boxStart_;
  } else {
    boxLength = size;
  }
  // A length below the header's would make bodyToSkip_ negative; one beyond the total would run
  // past the declared end.
  if (boxLength < headerLength || boxLength > total_ - boxStart_) throw InvalidMp4ContainerException();
  if (boxStart_ == 0) {
    if (std::memcmp(type, "ftyp", 4) != 0 || boxLength < 16) throw InvalidMp4ContainerException();
    sawFileType_ = true;
  } else if (boxLength > headerLength) {
    if (std::memcmp(type, "mdat", 4) == 0) sawMediaData_ = true;
    if (std::memcmp(type, "moov", 4) == 0) sawMovie_ = true;
  }
  ++boxes_;
  // Zero for a header-only box, which makes add start the next box at once.
  bodyToSkip_ = boxLength - headerLength;
}

void StreamingMp4PlaintextValidator::add(const QByteArray &bytes) {
  if (!begun_ || finished_ || aborted_ || bytes.isEmpty()) throw InvalidMp4ContainerException();
  // Excess input is refused before any byte of the chunk is processed.
  if (bytes.size() > total_ - consumed_) throw InvalidMp4ContainerException();
  const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.constData());
  qint64 at = 0;
  const qint64 size = bytes.size();
  while (at < size) {
    // For example, a 20-byte box leaves 12 bytes to skip; a chunk with 5 of them leaves 7 for the
    // next call.
    if (bodyToSkip_ > 0) {
      const qint64 skip = std::min(bodyToSkip_, size - at);
      bodyToSkip_ -= skip;
      at += skip;
      consumed_ += skip;
      if (bodyToSkip_ == 0) startNextBox();
      continue;
    }
    // Takes no more than the header still lacks, so body bytes do not enter the buffer.
    const int take = static_cast<int>(std::min<qint64>(headerNeed_ - headerHave_, size - at));
    std::memcpy(header_.data() + headerHave_, data + at, take);
    headerHave_ += take;
    at += take;
    consumed_ += take;
    // A 32-bit size of 1 announces a 64-bit length, so 8 more bytes are gathered before the header
    // is judged.
    if (headerHave_ == 8 && headerNeed_ == 8 && header_[0] == 0 && header_[1] == 0 && header_[2] == 0 &&
        header_[3] == 1) {
      headerNeed_ = 16;
    }
    if (headerHave_ == headerNeed_) {
      acceptHeader();
      headerHave_ = 0;
      if (bodyToSkip_ == 0) startNextBox();
    }
  }
}

void StreamingMp4PlaintextValidator::finish() {
  // headerHave_ must be 0 because the input may end inside a header, where consumed_ equals total_
  // all the same.
  const bool valid = begun_ && !finished_ && !aborted_ && consumed_ == total_ && headerHave_ == 0 && bodyToSkip_ == 0 &&
                     boxes_ > 0 && sawFileType_ && sawMediaData_ && sawMovie_;
  finished_ = true;
  wipeHeader();
  if (!valid) throw InvalidMp4ContainerException();
}

void StreamingMp4PlaintextValidator::abort() noexcept {
  aborted_ = true;
  wipeHeader();
}

}  // namespace qf
