#pragma once

// Shared helpers for tests that run real peers on loopback. Every peer is a
// child process of the test, started on a free loopback port and stopped by
// its own process id when the test ends.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testsupport {

// A child process: argv[0] is looked up in PATH (and the sbin folders).
// The destructor stops it (SIGTERM, then SIGKILL after a grace period) and
// reaps it. Output goes to logFile when given, else to /dev/null; input comes
// from inputFile when given, else from /dev/null.
class TqmChildProcess {
 public:
  // env entries ("NAME=value") are added to the test's own environment.
  TqmChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {},
                  std::filesystem::path logFile = {}, std::filesystem::path inputFile = {});
  ~TqmChildProcess();
  TqmChildProcess(const TqmChildProcess&) = delete;
  TqmChildProcess& operator=(const TqmChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // False once the process has exited (it is reaped then).
  bool Running();
  int ExitStatus() const { return status_; }
  void Stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The full path of a program in PATH, /usr/sbin or /sbin; empty if missing.
std::string FindProgram(const std::string& name);

// A port that was free on 127.0.0.1 (or ::1) a moment ago.
int FreeTcpPort(bool ipv6 = false);
int FreeUdpPort(bool ipv6 = false);

// Polls until a TCP connect to host:port succeeds; false at the time-out.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeOut,
                    const std::string& host = "127.0.0.1");

// A fresh directory, removed with its contents by the destructor.
class TqmTempDir {
 public:
  TqmTempDir();
  ~TqmTempDir();
  TqmTempDir(const TqmTempDir&) = delete;
  TqmTempDir& operator=(const TqmTempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes text to a file in the directory and returns its path.
  std::filesystem::path WriteFile(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// A loopback TCP server on a thread of its own: each accepted connection is
// handed to the handler (a blocking socket, closed after the handler returns).
// The destructor stops accepting and joins.
class TqmScriptedServer {
 public:
  using Handler = std::function<void(int socket)>;
  explicit TqmScriptedServer(Handler handler, bool ipv6 = false, int backlog = 8);
  ~TqmScriptedServer();
  TqmScriptedServer(const TqmScriptedServer&) = delete;
  TqmScriptedServer& operator=(const TqmScriptedServer&) = delete;
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  void Run();

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Blocking helpers for handlers: exact reads and full writes; false on
// end of data or error.
bool ReadExactly(int socket, void* buffer, size_t size);
bool WriteAll(int socket, const void* buffer, size_t size);
bool WriteAll(int socket, const std::string& text);

}  // namespace qm::testsupport
