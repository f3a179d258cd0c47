#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/qmDkimCheckCli.h"

namespace {

// Reads a line from the terminal with echo switched off; nothing when
// standard input is no terminal.
std::optional<std::string> PromptSecret(const std::string& prompt) {
  if (!::isatty(STDIN_FILENO)) return {};
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return {};
  termios silent = saved;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Echo goes off before the prompt shows, so nothing typed after it is
  // echoed; typed-ahead input is kept.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &silent) != 0) return {};
  std::cerr << prompt << std::flush;
  std::string line;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::cerr << "\n";
  if (!read) return {};
  return line;
}

// The width of the terminal on fd in columns, 80 when it does not say; 0
// when fd is no terminal.
size_t TerminalColumns(int fd) {
  if (!::isatty(fd)) return 0;
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace

int main(int argc, char* argv[]) {
  qm::TqmCliIo io{std::cout,
                  std::cerr,
                  [](const char* name) { return std::getenv(name); },
                  PromptSecret,
                  ::isatty(STDERR_FILENO) == 1,
                  TerminalColumns(STDOUT_FILENO)};
  return qm::RunDkimCheck(std::vector<std::string>(argv + 1, argv + argc), io);
}
