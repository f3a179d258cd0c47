/*
 * Implements the loopback test helpers. Child processes are started with posix_spawn, with
 * standard input, output and error redirected, and are later reaped through waitpid. Port probing
 * and port waiting share the anonymous Loopback helper for address setup. TqmScriptedServer
 * accepts connections on its own thread in Run, one at a time. Its destructor writes one byte to
 * the wake pipe, which ends the poll loop and lets the join return.
 */
#include "support/qmTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace qm::testsupport {

namespace {

// The pointers point into the strings' own buffers, so the vector must outlive the result and must
// not be changed while the result is in use. The trailing nullptr is the terminator that
// posix_spawn expects for argv and envp.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Sets the family, loopback address and port, which it converts with htons, and stores the size of
// the family's struct in length, because bind, connect and getsockname need that size.
sockaddr_storage Loopback(bool ipv6, int port, socklen_t& length) {
  sockaddr_storage address{};
  if (ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    length = sizeof *v4;
  }
  return address;
}

// Binding port 0 lets the kernel choose a port, and getsockname reads it back. The socket is then
// closed, so another process may take the port before the caller uses it.
int FreePort(int type, bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  socklen_t length;
  sockaddr_storage address = Loopback(ipv6, 0, length);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  // This read works for IPv6 too, because sin6_port sits at the same offset as sin_port.
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace

// A name containing a slash is only checked for execute permission. Otherwise PATH is searched,
// followed by the sbin folders appended here, and the first executable found wins. Empty segments
// (end == start, such as the leading one when PATH is unset) are skipped rather than read as the
// current directory. The condition start <= size still visits the last segment, and after it start
// becomes size + 1, which ends the loop.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/local/sbin:/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// The child sees the test's whole environment followed by env. Input is opened read-only, and
// output is opened for append and created with mode 0644. The dup2 must come after fd 1 is opened
// so that standard error lands in the same file. posix_spawn returns its error number instead of
// setting errno, hence strerror(result).
TqmChildProcess::TqmChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
                                 std::filesystem::path logFile, std::filesystem::path inputFile) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  std::string program = FindProgram(argv[0]);
  if (program.empty()) throw std::runtime_error("program not found: " + argv[0]);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string output = logFile.empty() ? "/dev/null" : logFile.string();
  std::string input = inputFile.empty() ? "/dev/null" : inputFile.string();
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto args = CStrings(argv);
  auto envp = CStrings(environment);
  int result = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(result));
  }
}

TqmChildProcess::~TqmChildProcess() { Stop(); }

// Uses a non-blocking waitpid. Once the child is reaped, status_ holds the raw wait status and
// pid_ becomes -1, so later calls never signal or wait on a process id that has been reused.
bool TqmChildProcess::Running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Sends SIGTERM, then polls every 10 ms for up to 200 rounds (2 s). If the child is still alive it
// gets SIGKILL and a blocking wait, so the child is always reaped before returning.
void TqmChildProcess::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {  // 2 s grace
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status_, 0);
  pid_ = -1;
}

int FreeTcpPort(bool ipv6) { return FreePort(SOCK_STREAM, ipv6); }
int FreeUdpPort(bool ipv6) { return FreePort(SOCK_DGRAM, ipv6); }

// A host containing a colon is taken as IPv6. Loopback sets the family and port, and inet_pton
// then overwrites the address with the host. Each attempt uses a fresh socket, because a socket
// whose connect failed cannot be reused. The do-while makes at least one attempt even with a zero
// time-out.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeOut, const std::string& host) {
  bool ipv6 = host.find(':') != std::string::npos;
  auto end = std::chrono::steady_clock::now() + timeOut;
  do {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    socklen_t length;
    sockaddr_storage address = Loopback(ipv6, port, length);
    if (ipv6)
      ::inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    else
      ::inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    if (ok) return true;
    ::usleep(10000);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700. The permissions
// are then widened to 0755 so that other users can read and enter it.
TqmTempDir::TqmTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qmtest-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TqmTempDir::~TqmTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The temporary stream is flushed and closed at the end of the full expression, so the file is
// complete when its path is returned. An existing file is truncated, and a failure to open is not
// reported.
std::filesystem::path TqmTempDir::WriteFile(const std::string& name,
                                            const std::string& text) const {
  std::filesystem::path file = path_ / name;
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

// Binds port 0 and reads the chosen port back with getsockname. The thread starts last, so Run
// only ever sees a listening socket and an open wake pipe.
TqmScriptedServer::TqmScriptedServer(Handler handler, bool ipv6, int backlog)
    : handler_(std::move(handler)) {
  listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length;
  sockaddr_storage address = Loopback(ipv6, 0, length);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, backlog) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot start the scripted server");
  port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  thread_ = std::thread([this] { Run(); });
}

// The byte makes the wake end of the pipe readable. The join happens before the descriptors are
// closed, so Run never polls a closed descriptor. A handler blocked in its own I/O delays the join
// until it returns.
TqmScriptedServer::~TqmScriptedServer() {
  [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Connections are handled serially on this thread. A poll error other than EINTR ends the thread.
// The wake pipe is checked before the listener, so a stop request wins even while connections are
// pending. accepted_ is counted before the handler runs, so it includes the connection being
// handled.
void TqmScriptedServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    handler_(client);
    ::close(client);
  }
}

// recv may return fewer octets than asked, so the loop continues until size reaches 0. A return of
// 0 (the peer closed) or an error gives false, and the octets already read stay in the buffer.
bool ReadExactly(int socket, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::recv(socket, bytes, size, 0);
    if (n <= 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a SIGPIPE that would
// end the test process.
bool WriteAll(int socket, const void* buffer, size_t size) {
  auto* bytes = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = ::send(socket, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

bool WriteAll(int socket, const std::string& text) {
  return WriteAll(socket, text.data(), text.size());
}

}  // namespace qm::testsupport
