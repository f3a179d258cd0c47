#pragma once

// A POP3 peer of our own on loopback, for what no real server will do: split
// replies at chosen bytes, stall, hang up mid-reply, answer with garbage.
// Each test writes the server's side as a function over a session.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mailproto/qmTcpCommandClient.h"
#include "support/qmCommandTrace.h"
#include "support/qmTestSupport.h"

namespace qm::test {

class Pop3Session {
 public:
  Pop3Session(int socket, std::vector<std::string>& log, std::mutex& lock)
      : socket_(socket), log_(log), lock_(lock) {
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // The next command line without CR LF; empty at the end of the connection.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::recv(socket_, &c, 1, 0) == 1) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard guard(lock_);
        log_.push_back(line);
        return line;
      }
      line += c;
    }
    return {};
  }
  bool Send(const std::string& bytes) { return testsupport::WriteAll(socket_, bytes); }
  // Two writes with a pause between, so that the client reads them apart.
  void SendSplit(const std::string& bytes, size_t at,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(3)) {
    Send(bytes.substr(0, at));
    std::this_thread::sleep_for(pause);
    Send(bytes.substr(at));
  }
  // Answers each command in turn with reply until QUIT or the end.
  void AnswerAll(const std::string& reply = "+OK\r\n") {
    for (std::string line; !(line = ReadLine()).empty();) {
      Send(line == "QUIT" ? "+OK bye\r\n" : reply);
      if (line == "QUIT") return;
    }
  }
  // Waits until the client closes the connection (or a long time-out).
  void WaitForClose() {
    char c;
    while (::recv(socket_, &c, 1, 0) == 1) {
    }
  }
  int Socket() const { return socket_; }

 private:
  int socket_;
  std::vector<std::string>& log_;
  std::mutex& lock_;
};

class ScriptedPop3 {
 public:
  explicit ScriptedPop3(std::function<void(Pop3Session&)> script)
      : server_([this, script](int socket) {
          Pop3Session session(socket, log_, lock_);
          script(session);
        }) {}

  int Port() const { return server_.Port(); }
  // The command lines the server received, in order.
  std::vector<std::string> Commands() {
    std::lock_guard guard(lock_);
    return log_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> log_;
  testsupport::TqmScriptedServer server_;
};

// A message in wire form as RETR sends it: dot-stuffed, lines cut only at
// CR LF (a lone CR or LF goes out as it is), then "." CR LF.
inline std::string RetrReply(const std::string& message) {
  std::string reply = "+OK message follows\r\n";
  for (size_t start = 0; start < message.size();) {
    size_t end = message.find("\r\n", start);
    end = end == std::string::npos ? message.size() : end + 2;
    if (message[start] == '.') reply += '.';
    reply.append(message, start, end - start);
    start = end;
  }
  if (!message.empty() && !message.ends_with("\r\n")) reply += "\r\n";
  return reply + ".\r\n";
}

// A mailbox as a server that does what it is told, for any user and
// password: USER/PASS, CAPA (PIPELINING when asked), STAT with the count (or
// the reply given), RETR with each message (a message without text is
// refused with "-ERR"), QUIT. A reply in replies, by command verb, stands
// in for the usual one.
struct ScriptedMailbox {
  std::vector<std::optional<std::string>> messages;
  bool pipelining = false;
  std::string stat = {};  // the STAT reply; empty: "+OK <count> <octets>"
  std::map<std::string, std::string> replies = {};

  void Serve(Pop3Session& s) const {
    s.Send("+OK ready\r\n");
    for (std::string line; !(line = s.ReadLine()).empty();) {
      if (const auto found = replies.find(line.substr(0, line.find(' ')));
          found != replies.end()) {
        s.Send(found->second);
      } else if (line == "QUIT") {
        s.Send("+OK bye\r\n");
        return;
      }
      if (line == "CAPA") {
        s.Send(pipelining ? "+OK\r\nUSER\r\nPIPELINING\r\n.\r\n" : "-ERR\r\n");
      } else if (line == "STAT") {
        size_t octets = 0;
        for (const auto& message : messages) octets += message ? message->size() : 0;
        s.Send(!stat.empty() ? stat
                             : "+OK " + std::to_string(messages.size()) + " " +
                                   std::to_string(octets) + "\r\n");
      } else if (line.starts_with("RETR ")) {
        const size_t number = std::stoul(line.substr(5));
        const bool known = number >= 1 && number <= messages.size() && messages[number - 1];
        s.Send(known ? RetrReply(*messages[number - 1]) : "-ERR no such message\r\n");
      } else {
        s.Send("+OK\r\n");
      }
    }
  }
};

using CommandTrace = testsupport::TqmCommandTrace;

}  // namespace qm::test
