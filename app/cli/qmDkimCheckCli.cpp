#include "cli/qmDkimCheckCli.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <vector>

#include "dkim/qmDkim.h"
#include "dns/qmDnsQuery.h"
#include "mail/qmMailMessage.h"

namespace qm {

namespace {

constexpr const char* cUsage =
    "Usage: dkimcheck verify [--dns HOST[:PORT]] FILE...\n"
    "       dkimcheck --help\n";

constexpr const char* cHelp =
    "dkimcheck checks the DKIM signatures of e-mail messages.\n"
    "\n"
    "Usage: dkimcheck verify [--dns HOST[:PORT]] FILE...\n"
    "\n"
    "verify reads each FILE as one message (CR LF or LF line ends), verifies\n"
    "its DKIM signatures, and prints one line per file:\n"
    "\n"
    "  FILE<TAB>pass|fail|none<TAB>d=DOMAIN s=SELECTOR verified|failed[: ERROR]; ...<TAB>SUBJECT\n"
    "\n"
    "pass: every signature checked verified; fail: a signature failed (the\n"
    "first failure ends the check of that file); none: no DKIM-Signature.\n"
    "SUBJECT is the message's decoded subject, control characters as blanks.\n"
    "\n"
    "Options:\n"
    "  --dns HOST[:PORT]  ask this DNS server for the key records (an IPv6\n"
    "                     address with a port as [ADDRESS]:PORT). Without it\n"
    "                     the nameservers of /etc/resolv.conf are used.\n"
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

// A subject is the sender's text: a tab or line break in it must not make
// up columns or lines of our own.
std::string PrintableSubject(std::string_view subject) {
  std::string text(subject);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

int Usage(std::ostream& err, const std::string& problem) {
  err << "dkimcheck: " << problem << "\n" << cUsage;
  return cecUsage;
}

int Verify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<TqmDnsServerOption> dns;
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
  if (dns) {
    dkim.DnsQuery().SetServer(dns->Host);
    dkim.DnsQuery().SetPort(dns->Port);
  }
  int status = cecSuccess;
  // One source for all files: its buffers serve each message in turn.
  TqmMessageSource source;
  for (const std::string& file : files) {
    try {
      ReadMessageFile(file, source);
    } catch (const EqmError& error) {
      err << "dkimcheck: " << file << ": " << error.what() << "\n";
      status = cecUsage;
      continue;
    }
    std::string verifyError;
    try {
      message.LoadFromSource(source);
    } catch (const std::exception& error) {
      verifyError = error.what();
    }
    const std::string result = FormatVerifyResult(dkim.Signatures(), verifyError);
    out << file << '\t' << result << '\t' << PrintableSubject(message.Subject()) << '\n'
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

void ReadMessageFile(const std::string& path, TqmMessageSource& source) {
  if (std::error_code error; std::filesystem::is_directory(path, error)) {
    throw EqmError(GetSystemErrorText(EISDIR), EISDIR);
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw EqmError(GetSystemErrorText(errno), errno);
  source.Clear(lrFileLines);
  std::error_code sizeError;
  const auto size = std::filesystem::file_size(path, sizeError);
  if (!sizeError) source.Reserve(static_cast<size_t>(size));
  // Read in blocks straight into the source: the file is held once.
  std::vector<char> block(256 * 1024);
  while (file.read(block.data(), static_cast<std::streamsize>(block.size())) || file.gcount() > 0) {
    source.AppendBytes({block.data(), static_cast<size_t>(file.gcount())});
  }
  if (file.bad()) throw EqmError(GetSystemErrorText(errno), errno);
  source.EndBytes();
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
    details += "d=" + signature.Domain() + " s=" + signature.Selector() + " ";
    if (status.Status() == TqmDkimSignatureStatus::dvsVerified) {
      details += "verified";
      continue;
    }
    failed = true;
    details += "failed";
    const std::string& text = status.ErrorText().empty() ? verifyError : status.ErrorText();
    if (!text.empty()) details += ": " + text;
    errorShown = errorShown || text == verifyError;
  }
  // An error that ended Verify outside any signature still has to show.
  if (!verifyError.empty() && !errorShown) {
    details += (details.empty() ? "error: " : "; error: ") + verifyError;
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
    err << "dkimcheck: " << error.what() << "\n";
    return cecUsage;
  }
}

}  // namespace qm
