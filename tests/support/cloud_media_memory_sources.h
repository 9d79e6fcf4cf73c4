#pragma once
// In-memory ends of the cloud event media container for tests and the probe: a plaintext source
// whose reader hands out min(asked, remaining) bytes (then an empty array), and a ciphertext source
// over bytes held in memory. Each can be told to fail one of its steps. Test-only; UI thread.
#include "storage/cloud_media/cloud_event_plaintext.h"
#include "storage/cloud_media/cloud_media_ciphertext_source.h"

#include <QByteArray>

#include <QCoroTask>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qf::testing {

// Byte k of a generated clip is k mod 251.
inline QByteArray generatedClipBytes(std::int64_t from, std::int64_t count) {
  QByteArray out(static_cast<qsizetype>(count), Qt::Uninitialized);
  for (std::int64_t i = 0; i < count; ++i) out[static_cast<qsizetype>(i)] = static_cast<char>((from + i) % 251);
  return out;
}

struct MemoryPlaintextReaderLog {
  std::vector<std::int64_t> asked;
  int closes = 0;
};

class MemoryPlaintextReader final : public CloudEventPlaintextReader {
 public:
  // `bytes` or, with `generatedLength`, the generated clip of that length (made as it is read).
  MemoryPlaintextReader(QByteArray bytes, std::optional<std::int64_t> generatedLength,
                        std::shared_ptr<MemoryPlaintextReaderLog> log)
      : bytes_(std::move(bytes)),
        length_(generatedLength.value_or(bytes_.size())),
        generated_(generatedLength.has_value()),
        log_(std::move(log)) {}

  // Test hooks: a read that fails, a close that fails, reads written straight into the caller's
  // buffer (readInto) rather than handed out and copied, and a count that many bytes above the truth.
  std::function<bool(std::int64_t position)> failReadAt;
  bool failClose = false;
  bool inPlace = false;
  std::int64_t overstated = 0;

  QCoro::Task<QByteArray> read(std::int64_t maximum) override {
    if (log_) log_->asked.push_back(maximum);
    if (closed_) throw std::runtime_error("closed");
    if (failReadAt && failReadAt(position_)) throw std::runtime_error("read failed");
    if (position_ >= length_) co_return QByteArray();
    const std::int64_t count = std::min(maximum, length_ - position_);
    QByteArray piece = generated_ ? generatedClipBytes(position_, count)
                                  : bytes_.mid(static_cast<qsizetype>(position_), static_cast<qsizetype>(count));
    position_ += count;
    co_return piece;
  }

  QCoro::Task<std::int64_t> readInto(std::span<std::uint8_t> out) override {
    if (!inPlace) {
      auto reading = CloudEventPlaintextReader::readInto(out);
      co_return co_await std::move(reading);
    }
    if (log_) log_->asked.push_back(static_cast<std::int64_t>(out.size()));
    if (closed_) throw std::runtime_error("closed");
    if (failReadAt && failReadAt(position_)) throw std::runtime_error("read failed");
    const std::int64_t count = std::clamp<std::int64_t>(length_ - position_, 0, static_cast<std::int64_t>(out.size()));
    for (std::int64_t i = 0; i < count; ++i) {
      out[static_cast<std::size_t>(i)] = generated_
                                             ? static_cast<std::uint8_t>((position_ + i) % 251)
                                             : static_cast<std::uint8_t>(bytes_[static_cast<qsizetype>(position_ + i)]);
    }
    position_ += count;
    co_return count + (count > 0 ? overstated : 0);
  }

  QCoro::Task<> close() override {
    if (log_) ++log_->closes;
    if (failClose) throw std::runtime_error("close failed");
    closed_ = true;
    co_return;
  }

 private:
  QByteArray bytes_;
  std::int64_t length_;
  bool generated_;
  std::shared_ptr<MemoryPlaintextReaderLog> log_;
  std::int64_t position_ = 0;
  bool closed_ = false;
};

class MemoryPlaintextSource final : public CloudEventPlaintextSource {
 public:
  MemoryPlaintextSource(CloudEventPlaintextDescriptor descriptor, QByteArray bytes,
                        std::optional<std::int64_t> generatedLength = std::nullopt)
      : descriptor_(std::move(descriptor)),
        bytes_(std::move(bytes)),
        generatedLength_(generatedLength),
        log_(std::make_shared<MemoryPlaintextReaderLog>()) {}

  // Applied to the reader when it is opened.
  std::function<void(MemoryPlaintextReader &)> configure;
  bool failOpen = false;
  // Runs while open() is in progress (before it gives the reader).
  std::function<QCoro::Task<>()> duringOpen;

  const CloudEventPlaintextDescriptor &descriptor() const override { return descriptor_; }
  QCoro::Task<std::shared_ptr<CloudEventPlaintextReader>> open() override {
    if (failOpen) throw std::runtime_error("open failed");
    if (duringOpen) {
      auto running = duringOpen();
      co_await std::move(running);
    }
    auto reader = std::make_shared<MemoryPlaintextReader>(bytes_, generatedLength_, log_);
    if (configure) configure(*reader);
    reader_ = reader;
    std::shared_ptr<CloudEventPlaintextReader> given = reader;
    co_return given;
  }
  const MemoryPlaintextReaderLog &log() const { return *log_; }
  std::shared_ptr<MemoryPlaintextReader> reader() const { return reader_; }

 private:
  CloudEventPlaintextDescriptor descriptor_;
  QByteArray bytes_;
  std::optional<std::int64_t> generatedLength_;
  std::shared_ptr<MemoryPlaintextReaderLog> log_;
  std::shared_ptr<MemoryPlaintextReader> reader_;
};

// What a memory ciphertext source did and how it should misbehave; shared with the test after the
// session has taken the source.
struct MemoryCiphertextControl {
  int reads = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // [start, end) of each readRange, in order
  // Filled straight into the caller's buffer by readRangeInto rather than through readRange, and
  // the reads that did so.
  bool inPlace = false;
  int readsInPlace = 0;
  int heads = 0;
  int closes = 0;
  bool failReads = false;
  // Called with the start of each readRange before it answers (a test's cancel, say).
  std::function<void(std::int64_t start)> onRange;
  // A byte flipped in the first readRange answer that holds it, as a transfer that went wrong once.
  std::optional<std::int64_t> flipOnce;
  bool failHead = false;
  bool failClose = false;
};

// Holds `bytes` for a ciphertext of `length` bytes: readRange gives the bytes held in [start, end)
// (fewer when the bytes end first) and fails only outside [0, length], for an empty range or one
// over 8 MiB; readRangeInto does the same into the caller's buffer when the control says so.
class MemoryCiphertextSource final : public CloudMediaCiphertextSource {
 public:
  MemoryCiphertextSource(QByteArray bytes, std::int64_t length, std::shared_ptr<MemoryCiphertextControl> control = {})
      : bytes_(std::move(bytes)),
        length_(length),
        control_(control ? std::move(control) : std::make_shared<MemoryCiphertextControl>()) {}
  explicit MemoryCiphertextSource(QByteArray bytes) : MemoryCiphertextSource(bytes, bytes.size()) {}

  std::int64_t ciphertextByteLength() const override { return length_; }
  QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end) override {
    ++control_->reads;
    control_->ranges.emplace_back(start, end);
    if (control_->onRange) control_->onRange(start);
    if (control_->failReads) throw std::runtime_error("range failed");
    if (start < 0 || end > length_ || end <= start || end - start > kMaxRangeBytes) {
      throw std::invalid_argument("range outside the ciphertext");
    }
    const std::int64_t held = std::min<std::int64_t>(end, bytes_.size());
    QByteArray range =
        held > start ? bytes_.mid(static_cast<qsizetype>(start), static_cast<qsizetype>(held - start)) : QByteArray();
    if (control_->flipOnce && *control_->flipOnce >= start && *control_->flipOnce < held) {
      range[static_cast<qsizetype>(*control_->flipOnce - start)] ^= 0x01;
      control_->flipOnce.reset();
    }
    co_return range;
  }
  QCoro::Task<bool> readRangeInto(std::int64_t start, std::span<std::uint8_t> out) override {
    if (!control_->inPlace) {
      auto reading = CloudMediaCiphertextSource::readRangeInto(start, out);
      co_return co_await std::move(reading);
    }
    ++control_->readsInPlace;
    const auto end = start + static_cast<std::int64_t>(out.size());
    if (control_->failReads) throw std::runtime_error("range failed");
    if (start < 0 || end > length_ || end <= start || end - start > kMaxRangeBytes) {
      throw std::invalid_argument("range outside the ciphertext");
    }
    if (end > bytes_.size()) co_return false;
    std::copy(bytes_.constBegin() + start, bytes_.constBegin() + end, out.begin());
    co_return true;
  }
  QCoro::Task<> validateHead() override {
    ++control_->heads;
    if (control_->failHead) throw std::runtime_error("grant revoked");
    co_return;
  }
  QCoro::Task<> close() override {
    ++control_->closes;
    if (control_->failClose) throw std::runtime_error("close failed");
    co_return;
  }

 private:
  QByteArray bytes_;
  std::int64_t length_;
  std::shared_ptr<MemoryCiphertextControl> control_;
};

}  // namespace qf::testing
