#pragma once
// A loopback HTTP server of one MP4 that answers byte ranges at once except for the second half of the
// clip's pictures, of which it gives one byte per second. A player opens the clip (its index is moved
// before the media data, and the media data is padded at its end so that a reader skips it with a
// fresh request instead of reading through) and plays its first pictures, then stands still, while
// the connection stays alive so no network time-out ends the wait. Test only; UI thread.
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>
#include <map>

namespace qf::testing {

class StallingClipServer : public QObject {
 public:
  explicit StallingClipServer(const QByteArray &clip) : clip_(indexFirst(clip)), stallAt_(mediaDataStart(clip_)) {
    const bool found = stallAt_ > 0;
    stallEnd_ = clip_.size();
    stallAt_ += (stallEnd_ - stallAt_) / 2;
    padMediaData();
    found_ = found;
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket *socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
      }
    });
    listening_ = server_.listen(QHostAddress::LocalHost);
    trickle_.setInterval(1000);
    connect(&trickle_, &QTimer::timeout, this, [this] { trickleOnce(); });
  }

  bool listening() const { return listening_ && found_; }
  QUrl address() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/v1/media/%2").arg(server_.serverPort()).arg(QString(64, 'a')));
  }
  // How many requests reached the held-back part.
  int stalledRequests() const { return stalledRequests_; }

  // Where the first top-level "mdat" box's payload begins, or 0 when there is none.
  static qsizetype mediaDataStart(const QByteArray &clip) {
    for (const Box &box : boxes(clip, 0, clip.size())) {
      if (box.type == "mdat") return box.offset + box.header;
    }
    return 0;
  }

 private:
  struct Box {
    QByteArray type;
    qsizetype offset;
    qsizetype header;
    qsizetype size;
  };

  static quint64 bigEndian(const QByteArray &bytes, qsizetype at, int count) {
    quint64 value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | static_cast<quint8>(bytes[at + i]);
    return value;
  }

  static std::vector<Box> boxes(const QByteArray &bytes, qsizetype from, qsizetype to) {
    std::vector<Box> found;
    for (qsizetype offset = from; offset + 8 <= to;) {
      quint64 size = bigEndian(bytes, offset, 4);
      qsizetype header = 8;
      if (size == 1 && offset + 16 <= to) {
        size = bigEndian(bytes, offset + 8, 8);
        header = 16;
      }
      if (size < static_cast<quint64>(header) || offset + static_cast<qsizetype>(size) > to) break;
      found.push_back({bytes.mid(offset + 4, 4), offset, header, static_cast<qsizetype>(size)});
      offset += static_cast<qsizetype>(size);
    }
    return found;
  }

  // Adds `delta` to every chunk offset under the box at [from, to).
  static void shiftChunkOffsets(QByteArray &bytes, qsizetype from, qsizetype to, qsizetype delta) {
    for (const Box &box : boxes(bytes, from, to)) {
      const qsizetype body = box.offset + box.header;
      if (box.type == "trak" || box.type == "mdia" || box.type == "minf" || box.type == "stbl") {
        shiftChunkOffsets(bytes, body, box.offset + box.size, delta);
      } else if (box.type == "stco" || box.type == "co64") {
        const int width = box.type == "stco" ? 4 : 8;
        const quint64 count = bigEndian(bytes, body + 4, 4);
        for (quint64 i = 0; i < count; ++i) {
          const qsizetype at = body + 8 + static_cast<qsizetype>(i) * width;
          quint64 value = bigEndian(bytes, at, width) + static_cast<quint64>(delta);
          for (int b = width - 1; b >= 0; --b, value >>= 8) bytes[at + b] = static_cast<char>(value & 0xff);
        }
      }
    }
  }

  // Pads the media data (the last box) with 8 MiB that no sample refers to; only the samples stall.
  void padMediaData() {
    const std::vector<Box> top = boxes(clip_, 0, clip_.size());
    if (top.empty() || top.back().type != "mdat" || top.back().header != 8) return;
    const qsizetype padded = top.back().size + kPadding;
    for (int b = 3; b >= 0; --b) clip_[top.back().offset + b] = static_cast<char>((padded >> (8 * (3 - b))) & 0xff);
    clip_ += QByteArray(kPadding, '\0');
  }
  static constexpr qsizetype kPadding = 8 * 1024 * 1024;

  // The clip with its "moov" index before its "mdat" media data, chunk offsets moved to match.
  static QByteArray indexFirst(const QByteArray &clip) {
    const std::vector<Box> top = boxes(clip, 0, clip.size());
    const auto find = [&](const char *type) {
      return std::find_if(top.begin(), top.end(), [type](const Box &b) { return b.type == type; });
    };
    const auto media = find("mdat");
    const auto index = find("moov");
    if (media == top.end() || index == top.end() || index->offset < media->offset) return clip;
    QByteArray moov = clip.mid(index->offset, index->size);
    shiftChunkOffsets(moov, 8, moov.size(), index->size);
    QByteArray reordered = clip.left(media->offset) + moov;
    for (auto box = media; box != top.end(); ++box) {
      if (box != index) reordered += clip.mid(box->offset, box->size);
    }
    return reordered;
  }

  struct Held {
    QTcpSocket *socket;
    qsizetype next;
    qsizetype end;
  };

  void serve(QTcpSocket *socket) {
    pending_[socket] += socket->readAll();
    for (;;) {
      QByteArray &buffer = pending_[socket];
      const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
      if (headerEnd < 0 || isHeld(socket)) return;
      const QString request = QString::fromLatin1(buffer.left(headerEnd));
      buffer.remove(0, headerEnd + 4);
      answer(socket, request);
    }
  }

  bool isHeld(QTcpSocket *socket) const {
    return std::any_of(held_.begin(), held_.end(), [socket](const Held &h) { return h.socket == socket; });
  }

  void answer(QTcpSocket *socket, const QString &request) {
    const auto size = clip_.size();
    qsizetype first = 0;
    qsizetype last = size - 1;
    const auto range = QRegularExpression(QStringLiteral("(?im)^range:\\s*bytes=(\\d+)-(\\d*)")).match(request);
    if (range.hasMatch()) {
      first = range.captured(1).toLongLong();
      if (!range.captured(2).isEmpty()) last = std::min<qsizetype>(range.captured(2).toLongLong(), size - 1);
    }
    if (first >= size || first > last) {
      socket->write(QByteArrayLiteral("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n"));
      return;
    }
    QByteArray head = range.hasMatch() ? QByteArrayLiteral("HTTP/1.1 206 Partial Content\r\n")
                                       : QByteArrayLiteral("HTTP/1.1 200 OK\r\n");
    head += "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\n";
    if (range.hasMatch())
      head += QStringLiteral("Content-Range: bytes %1-%2/%3\r\n").arg(first).arg(last).arg(size).toLatin1();
    head += QStringLiteral("Content-Length: %1\r\n\r\n").arg(last - first + 1).toLatin1();
    socket->write(head);
    const qsizetype end = last + 1;
    if (first < stallEnd_ && end > stallAt_) {
      const qsizetype freeEnd = std::clamp(stallAt_, first, end);
      socket->write(clip_.mid(first, freeEnd - first));
      ++stalledRequests_;
      held_.push_back({socket, freeEnd, end});
      if (!trickle_.isActive()) trickle_.start();
      return;
    }
    socket->write(clip_.mid(first, end - first));
  }

  void trickleOnce() {
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->socket->state() != QAbstractSocket::ConnectedState) {
        it = held_.erase(it);
        continue;
      }
      if (it->next < it->end) it->socket->write(clip_.mid(it->next++, 1));
      ++it;
    }
  }

  QByteArray clip_;
  qsizetype stallAt_;
  qsizetype stallEnd_ = 0;
  bool found_ = false;
  QTcpServer server_;
  bool listening_ = false;
  QTimer trickle_;
  std::vector<Held> held_;
  std::map<QTcpSocket *, QByteArray> pending_;
  int stalledRequests_ = 0;
};

}  // namespace qf::testing
