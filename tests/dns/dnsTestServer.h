#pragma once

// A scripted UDP name server on 127.0.0.1 for behaviour no real server shows:
// replies with a wrong ID, from another port, cut short, looping, or with a
// chosen reply code. Each request is handed to the script on the server's
// own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dns/qmDnsMessage.h"
#include "text/qmStream.h"

namespace qm::test {

inline int BoundUdpSocket(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &local.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a UDP socket on loopback");
  }
  return fd;
}

inline int LocalPort(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// What a script can answer with.
class UdpReplier {
 public:
  UdpReplier(int fd, int otherFd, const sockaddr_in& client)
      : fd_(fd), otherFd_(otherFd), client_(client) {}
  void Send(const std::string& bytes) { SendFrom(fd_, bytes); }
  // The same reply from a socket on another port of the same address.
  void SendFromOtherPort(const std::string& bytes) { SendFrom(otherFd_, bytes); }

 private:
  void SendFrom(int fd, const std::string& bytes) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
             sizeof client_);
  }
  int fd_, otherFd_;
  sockaddr_in client_;
};

class ScriptedUdpServer {
 public:
  using Script = std::function<void(const std::string& request, UdpReplier& replier)>;

  explicit ScriptedUdpServer(Script script, int port = 0, const char* address = "127.0.0.1")
      : script_(std::move(script)) {
    fd_ = BoundUdpSocket(address, port);
    otherFd_ = BoundUdpSocket(address, 0);
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedUdpServer() {
    [[maybe_unused]] ssize_t written = ::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {fd_, otherFd_, wake_[0], wake_[1]}) ::close(fd);
  }
  ScriptedUdpServer(const ScriptedUdpServer&) = delete;
  ScriptedUdpServer& operator=(const ScriptedUdpServer&) = delete;

  int Port() const { return LocalPort(fd_); }
  int Requests() const { return requests_; }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return;
      if (fds[1].revents) return;
      char buffer[65536];
      sockaddr_in client{};
      socklen_t length = sizeof client;
      ssize_t received =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &length);
      if (received < 0) continue;
      ++requests_;
      UdpReplier replier(fd_, otherFd_, client);
      script_(std::string(buffer, static_cast<size_t>(received)), replier);
    }
  }

  Script script_;
  int fd_ = -1, otherFd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The request decoded, for scripts that answer it.
inline void DecodeRequest(const std::string& bytes, TqmDnsMessage& request) {
  TqmMemoryStream stream(bytes);
  request.Parse(stream);
}

// A reply to request carrying the given TXT texts and reply code, owned by
// the name asked unless another owner is given.
inline std::string TxtReply(const std::string& requestBytes, const std::vector<std::string>& texts,
                            int replyCode = 0, bool truncated = false,
                            const std::string& owner = "") {
  TqmDnsMessage request;
  DecodeRequest(requestBytes, request);
  TqmDnsMessage reply;
  reply.Header().SetID(request.Header().ID());
  reply.Header().SetIsQuery(false);
  reply.Header().SetResponseCode(replyCode);
  reply.Header().SetIsTruncated(truncated);
  reply.Queries().Assign(request.Queries());
  const std::string asked = request.Queries().Count() ? request.Queries().Items(0).Name() : "";
  const std::string& name = owner.empty() ? asked : owner;
  for (const std::string& text : texts) {
    auto record = std::make_unique<TqmDnsTXTRecord>();
    record->SetName(name);
    record->SetText(text);
    reply.Answers().Add(std::move(record));
  }
  TqmMemoryStream stream;
  reply.Build(stream, 65535);
  return stream.Data();
}

}  // namespace qm::test
