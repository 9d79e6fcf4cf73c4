/*
 * Requests leave as raw text and replies are parsed by hand from one receive buffer that outlives
 * each call. send() writes to the socket, read() pulls bytes through fill() until a head and its
 * declared body are in the buffer, and exchange() chains the two. Whatever follows a response
 * stays buffered for the next read() on the same connection, so reads must be made in the order of
 * the requests. runClient() keeps the calling thread's event loop turning, which lets a server
 * living on that thread answer a client that blocks.
 */
#pragma once
// A blocking HTTP/1.1 client over raw POSIX sockets for tests of loopback servers. Independent of
// Qt's networking, so it can run on any thread (or against another process) while the server's
// event loop keeps running. Every call is bounded by a time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qf::testing {

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool complete = false;  // the whole declared body arrived

  // The lookup is an exact match against lower-cased keys, so ask for "content-length", not
  // "Content-Length". An absent header and one with an empty value both give an empty string;
  // has() tells them apart.
  std::string header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string &name) const { return headers.count(name) > 0; }
};

class LoopbackHttpConnection {
 public:
  // Nothing is thrown when the connection is refused; check connected() before relying on the
  // other calls.
  explicit LoopbackHttpConnection(int port, int timeoutMs = 20000) : timeoutMs_(timeoutMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  ~LoopbackHttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackHttpConnection(const LoopbackHttpConnection &) = delete;
  LoopbackHttpConnection &operator=(const LoopbackHttpConnection &) = delete;

  bool connected() const { return connected_; }

  bool send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // The kernel may take only part of the bytes, hence the loop over what is left. MSG_NOSIGNAL
      // turns a write to a closed connection into an error return; without it SIGPIPE would end
      // the whole test process.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one response; `headOnly` for a HEAD request (no body follows).
  std::optional<HttpResponse> read(bool headOnly = false) {
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpResponse response;
    const std::string head = buffer_.substr(0, headEnd);
    buffer_.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    // In "HTTP/1.1 206 Partial Content" the prefix checked above is 9 characters long, so the
    // three digits at offset 9 give 206.
    response.status = std::stoi(statusLine.substr(9, 3));
    size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      size_t next = head.find("\r\n", at);
      if (next == std::string::npos) next = head.size();
      const std::string line = head.substr(at, next - at);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.headers.emplace(name, value);
      at = next + 2;
    }
    size_t length = 0;
    // For a HEAD request, or when no length is declared, the body is taken as empty and complete,
    // and bytes after the head stay in buffer_.
    if (!headOnly && response.has("content-length")) length = std::stoull(response.header("content-length"));
    while (buffer_.size() < length) {
      // A body cut short is still returned: with 10 bytes declared and 6 received before the
      // stream ends, body holds those 6 and complete is false.
      if (!fill()) break;
    }
    const size_t take = std::min(length, buffer_.size());
    response.body = buffer_.substr(0, take);
    buffer_.erase(0, take);
    response.complete = take == length;
    return response;
  }

  std::optional<HttpResponse> exchange(const std::string &request, bool headOnly = false) {
    if (!send(request)) return std::nullopt;
    return read(headOnly);
  }

  // True when the server closed the connection (end of stream or reset) within the time-out.
  bool closedByPeer() {
    while (true) {
      // Unread bytes mean the server has sent something, so the answer is false even if it closed
      // afterwards. Bytes received below are kept for a later read() and lead to this same return
      // on the next turn.
      if (!buffer_.empty()) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs_) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return true;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd() const { return fd_; }

 private:
  // Returns true only if at least one byte was added; a time-out, an end of stream and an error
  // all give false. The time-out covers a single wait, so a response that trickles in can take
  // several of them.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs_) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int timeoutMs_;
  bool connected_ = false;
  std::string buffer_;
};

// Each entry of `headers` is a whole "name: value" line without its line ending. The last CRLF is
// the blank line that ends the head.
inline std::string getRequest(const std::string &target, const std::vector<std::string> &headers = {},
                              const std::string &method = "GET") {
  std::string out = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto &h : headers) out += h + "\r\n";
  return out + "\r\n";
}

// Runs `client` on a thread while this thread's event loop serves; returns its result.
template <typename F>
auto runClient(F client) -> decltype(client()) {
  // The result type must be default-constructible and assignable, and `client` must not throw,
  // since an exception leaving a std::thread ends the process.
  std::atomic<bool> done{false};
  decltype(client()) result{};
  std::thread thread([&] {
    result = client();
    done = true;
  });
  QEventLoop loop;
  QTimer poll;
  // The worker only sets the flag and the loop's own thread quits the loop. A client that finishes
  // before exec() is therefore still noticed at the next tick, where a direct quit() could come
  // too early and be lost.
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done) loop.quit();
  });
  poll.start(2);
  loop.exec();
  thread.join();
  return result;
}

}  // namespace qf::testing
