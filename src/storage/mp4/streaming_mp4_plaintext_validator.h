#pragma once
// The top-level MP4 box check of Mp4ContainerValidator for bytes that arrive once and in order
// (a cloud clip as it is decrypted). Keeps only a 16-byte header buffer and counters; bodies
// are skipped as they pass. One object per clip: begin, add..., finish, or abort at any point.
#include <QByteArray>

#include <array>
#include <cstdint>

namespace qf {

class StreamingMp4PlaintextValidator {
 public:
  static constexpr qint64 kMaxTotalLength = 133'169'152;  // 127 MiB

  StreamingMp4PlaintextValidator() = default;
  ~StreamingMp4PlaintextValidator();
  StreamingMp4PlaintextValidator(const StreamingMp4PlaintextValidator &) = delete;
  StreamingMp4PlaintextValidator &operator=(const StreamingMp4PlaintextValidator &) = delete;

  // Takes the declared plaintext length of the clip. Throws InvalidMp4ContainerException.
  void begin(qint64 plaintextByteLength);
  // The next bytes in order. Throws InvalidMp4ContainerException; a failed add is not rolled
  // back, the caller aborts.
  void add(const QByteArray &bytes);
  // Throws InvalidMp4ContainerException unless the whole input was valid; final either way.
  void finish();
  // Final; never throws.
  void abort() noexcept;

 private:
  void acceptHeader();
  void startNextBox();
  void wipeHeader() noexcept;

  std::array<std::uint8_t, 16> header_{};
  qint64 total_ = -1;
  qint64 consumed_ = 0;
  qint64 boxStart_ = 0;
  int headerHave_ = 0;
  int headerNeed_ = 8;
  qint64 bodyToSkip_ = 0;
  int boxes_ = 0;
  bool sawFileType_ = false;
  bool sawMediaData_ = false;
  bool sawMovie_ = false;
  bool begun_ = false;
  bool finished_ = false;
  bool aborted_ = false;
};

}  // namespace qf
