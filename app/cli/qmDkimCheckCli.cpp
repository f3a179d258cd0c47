#include "cli/qmDkimCheckCli.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <vector>

#include "dkim/qmDkim.h"
#include "dns/qmDnsQuery.h"
#include "mail/qmMailMessage.h"
#include "text/qmTranslator.h"

namespace qm {

namespace {

constexpr const char* cUsage =
    "Usage: dkimcheck verify [--dns HOST[:PORT]] [--max-size SIZE] FILE...\n"
    "       dkimcheck --help\n";

constexpr const char* cHelp =
    "dkimcheck checks the DKIM signatures of e-mail messages.\n"
    "\n"
    "Usage: dkimcheck verify [--dns HOST[:PORT]] [--max-size SIZE] FILE...\n"
    "\n"
    "verify reads each FILE as one message (CR LF or LF line ends), verifies\n"
    "its DKIM signatures, and prints one line per file:\n"
    "\n"
    "  FILE<TAB>pass|fail|none<TAB>d=DOMAIN s=SELECTOR verified|failed[: ERROR]; ...<TAB>SUBJECT\n"
    "\n"
    "pass: every signature checked verified; fail: a signature failed (the\n"
    "first failure ends the check of that file); none: no DKIM-Signature.\n"
    "SUBJECT is the message's decoded subject. Output is UTF-8: invalid bytes\n"
    "show as U+FFFD, control characters as blanks.\n"
    "\n"
    "Options:\n"
    "  --dns HOST[:PORT]  ask this DNS server for the key records (an IPv6\n"
    "                     address with a port as [ADDRESS]:PORT). Without it\n"
    "                     the nameservers of /etc/resolv.conf are used.\n"
    "  --max-size SIZE    refuse a file larger than SIZE bytes (a suffix K, M\n"
    "                     or G multiplies by 1024 once, twice or thrice;\n"
    "                     0: no limit) without reading it. Default: 256M.\n"
    "  -h, --help         show this text.\n"
    "\n"
    "Exit status: 0 when every file passed or had no signature, 1 when any\n"
    "file failed, 2 for a usage or I/O error.\n";

std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  if (port < 1 || port > 65535) return {};
  return port;
}

}  // namespace

// Every text we print may come from a sender or a file name: invalid UTF-8
// becomes U+FFFD, and control characters (C0, DEL and C1, which holds the
// terminal's escape introducer) become blanks, so that nothing makes up
// columns or lines of our own or drives the terminal.
std::string PrintableText(std::string_view text) {
  std::u16string wide = TqmTranslator::Utf8ToWide(text);
  for (char16_t& c : wide)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = u' ';
  return TqmTranslator::WideToUtf8(wide);
}

namespace {

// "SIZE", "SIZEK", "SIZEM" or "SIZEG" in bytes; nothing for anything else.
std::optional<int64_t> ParseSize(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    const char unit = static_cast<char>(text.back() & ~0x20);
    shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
    if (shift != 0) text.remove_suffix(1);
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > (INT64_MAX >> shift)) {
    return {};
  }
  return value << shift;
}

int Usage(std::ostream& err, const std::string& problem) {
  err << "dkimcheck: " << PrintableText(problem) << "\n" << cUsage;
  return cecUsage;
}

int Verify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<TqmDnsServerOption> dns;
  int64_t maxSize = kDefaultMaxMessageSize;
  std::vector<std::string> files;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      files.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      out << cHelp;
      return cecSuccess;
    } else if (arg == "--dns" || arg.starts_with("--dns=")) {
      std::string value;
      if (arg == "--dns") {
        if (++i == args.size()) return Usage(err, "--dns needs HOST[:PORT]");
        value = args[i];
      } else {
        value = arg.substr(6);
      }
      dns = ParseDnsServerOption(value);
      if (!dns) return Usage(err, "invalid DNS server '" + value + "'");
    } else if (arg == "--max-size" || arg.starts_with("--max-size=")) {
      std::string value;
      if (arg == "--max-size") {
        if (++i == args.size()) return Usage(err, "--max-size needs SIZE");
        value = args[i];
      } else {
        value = arg.substr(11);
      }
      const auto size = ParseSize(value);
      if (!size) return Usage(err, "invalid size '" + value + "'");
      maxSize = *size;
    } else {
      return Usage(err, "unknown option '" + arg + "'");
    }
  }
  if (files.empty()) return Usage(err, "no message file given");

  TqmDkim dkim;
  // Each file loads as the mailbox check loads a retrieved message: the
  // message parses it and hands the same lines to its linked verifier.
  TqmMailMessage message;
  message.SetDkim(&dkim);
  message.SetMaxMessageSize(maxSize);
  if (dns) {
    dkim.DnsQuery().SetServer(dns->Host);
    dkim.DnsQuery().SetPort(dns->Port);
  }
  int status = cecSuccess;
  for (const std::string& file : files) {
    TqmStrings lines;
    try {
      lines = ReadMessageFile(file, maxSize);
    } catch (const EqmError& error) {
      err << "dkimcheck: " << PrintableText(file) << ": " << PrintableText(error.what()) << "\n";
      status = cecUsage;
      continue;
    }
    std::string verifyError;
    try {
      message.LoadFromLines(lines);
    } catch (const std::exception& error) {
      verifyError = error.what();
    }
    const std::string result = FormatVerifyResult(dkim.Signatures(), verifyError);
    out << PrintableText(file) << '\t' << result << '\t' << PrintableText(message.Subject()) << '\n'
        << std::flush;
    if (result.starts_with("fail") && status == cecSuccess) status = cecFailed;
  }
  return status;
}

}  // namespace

std::optional<TqmDnsServerOption> ParseDnsServerOption(std::string_view text) {
  TqmDnsServerOption option;
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return {};
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return {};
      port = rest.substr(1);
      if (port.empty()) return {};
    }
  } else if (const size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return {};
  }
  if (host.empty()) return {};
  if (!port.empty()) {
    const auto number = ParsePort(port);
    if (!number) return {};
    option.Port = *number;
  }
  option.Host = host;
  return option;
}

TqmStrings ReadMessageFile(const std::string& path, int64_t maxSize) {
  if (std::error_code error; std::filesystem::is_directory(path, error)) {
    throw EqmError(GetSystemErrorText(EISDIR), EISDIR);
  }
  // A file's size is known before reading; a pipe is read no further than
  // one byte past the limit.
  const auto tooLarge = [maxSize](uint64_t size) {
    return maxSize > 0 && size > static_cast<uint64_t>(maxSize);
  };
  std::error_code sizeError;
  if (const uintmax_t size = std::filesystem::file_size(path, sizeError);
      !sizeError && tooLarge(size)) {
    throw EqmMailError(MessageTooLargeText(maxSize));
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw EqmError(GetSystemErrorText(errno), errno);
  std::string text;
  std::vector<char> block(64 * 1024);
  while (file.read(block.data(), static_cast<std::streamsize>(block.size())) || file.gcount() > 0) {
    text.append(block.data(), static_cast<size_t>(file.gcount()));
    if (tooLarge(text.size())) throw EqmMailError(MessageTooLargeText(maxSize));
  }
  if (file.bad()) throw EqmError(GetSystemErrorText(errno), errno);

  TqmStrings lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text, start, end - start);
    start = next;
  }
  return lines;
}

std::string FormatVerifyResult(const TqmDkimSignatureList& signatures,
                               const std::string& verifyError) {
  std::string details;
  bool failed = !verifyError.empty();
  bool errorShown = false;
  for (int i = 0; i < signatures.Count(); ++i) {
    const TqmDkimSignature& signature = signatures.Items(i);
    const TqmDkimSignatureVerifyStatus& status = signature.VerifyStatus();
    if (!details.empty()) details += "; ";
    details += "d=" + PrintableText(signature.Domain()) +
               " s=" + PrintableText(signature.Selector()) + " ";
    if (status.Status() == TqmDkimSignatureStatus::dvsVerified) {
      details += "verified";
      continue;
    }
    failed = true;
    details += "failed";
    const std::string& text = status.ErrorText().empty() ? verifyError : status.ErrorText();
    if (!text.empty()) details += ": " + PrintableText(text);
    errorShown = errorShown || text == verifyError;
  }
  // An error that ended Verify outside any signature still has to show.
  if (!verifyError.empty() && !errorShown) {
    details += (details.empty() ? "error: " : "; error: ") + PrintableText(verifyError);
  }
  const char* verdict = failed ? "fail" : signatures.Count() == 0 ? "none" : "pass";
  return std::string(verdict) + '\t' + details;
}

int RunDkimCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err, "no command given");
  const std::string& command = args[0];
  if (command == "-h" || command == "--help" || command == "help") {
    out << cHelp;
    return cecSuccess;
  }
  if (command != "verify") return Usage(err, "unknown command '" + command + "'");
  try {
    return Verify({args.begin() + 1, args.end()}, out, err);
  } catch (const std::exception& error) {
    err << "dkimcheck: " << PrintableText(error.what()) << "\n";
    return cecUsage;
  }
}

}  // namespace qm
