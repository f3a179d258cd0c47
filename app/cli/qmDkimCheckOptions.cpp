/*
 * Turns dkimcheck's argument list into a TqmCliCommand. ParseCommandLine takes the command name
 * from the first argument and feeds the rest to ParseVerify or ParseCheck through one
 * TqmArgReader. The reader walks the arguments in order and lets each option take its value either
 * after "=" or from the following argument. Both parsers raise EqmUsageError on anything unknown,
 * malformed or missing. Once every argument is read, ParseCheck validates combinations and fills
 * defaults that depend on other options, namely the TLS mode and the port.
 */
#include "cli/qmDkimCheckOptions.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>

namespace qm {

namespace {

// Accepts only a whole decimal number within [low, high]. "", "12x", "+5" and a value beyond int
// all fail. For example, "65536" with a range of 1 to 65535 gives nothing.
std::optional<int> ParseNumber(std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  if (value < low || value > high) return {};
  return value;
}

// "SIZE", "SIZEK", "SIZEM" or "SIZEG" in bytes; nothing for anything else.
std::optional<int64_t> ParseSize(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    // Clearing bit 0x20 upper-cases an ASCII letter, so "256m" and "256M" are treated the same.
    // Tracing "256M": shift is 20, the text becomes "256", and the result is 256 << 20 =
    // 268435456.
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

// Reads "--name VALUE" and "--name=VALUE" one argument at a time.
class TqmArgReader {
 public:
  // Holds a reference to args, so the vector must outlive the reader. In ParseCommandLine, rest
  // lives until the reader is done.
  explicit TqmArgReader(const std::vector<std::string>& args) : args_(args) {}

  bool AtEnd() const { return at_ >= args_.size(); }
  // Does no bounds check: callers test AtEnd first.
  const std::string& Next() { return args_[at_++]; }

  // Splits "--name=value" into name and value.
  static std::pair<std::string, std::optional<std::string>> Split(const std::string& arg) {
    // Only an argument starting with "--" is split, and only at the first "=". So "--folder=a=b"
    // gives the value "a=b", while "-j=4" stays whole.
    const size_t equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string::npos) return {arg, {}};
    return {arg.substr(0, equals), arg.substr(equals + 1)};
  }

  // An inline value wins even when empty, so "--server=" yields "". Otherwise the next argument is
  // taken whatever it looks like: "--user --json" makes "--json" the user name.
  std::string Value(const std::string& name, const std::optional<std::string>& inline_,
                    const char* what) {
    if (inline_) return *inline_;
    if (AtEnd()) throw EqmUsageError(name + " needs " + what);
    return Next();
  }

 private:
  const std::vector<std::string>& args_;
  size_t at_ = 0;
};

TqmVerifyOptions ParseVerify(TqmArgReader& reader) {
  TqmVerifyOptions options;
  bool optionsEnded = false;
  while (!reader.AtEnd()) {
    const std::string& arg = reader.Next();
    // A bare "-" means standard input and is kept as a file. After "--", every argument is a file,
    // even one starting with "-".
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      options.Files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    auto [name, value] = TqmArgReader::Split(arg);
    // "-jN" as well as "-j N".
    if (name.starts_with("-j") && name.size() > 2) {
      value = name.substr(2);
      name = "-j";
    }
    if (name == "--dns") {
      const std::string text = reader.Value(name, value, "HOST[:PORT]");
      options.Dns = ParseDnsServerOption(text);
      if (!options.Dns) throw EqmUsageError("invalid DNS server '" + text + "'");
    } else if (name == "-j" || name == "--jobs") {
      const std::string text = reader.Value(name, value, "a number of jobs");
      const auto jobs = ParseNumber(text, 1, 1024);
      if (!jobs) throw EqmUsageError("invalid number of jobs '" + text + "': use 1 to 1024");
      options.Jobs = *jobs;
    } else if (name == "--mbox-format") {
      const std::string text = reader.Value(name, value, "mboxrd, mboxo or mboxcl2");
      if (text != "mboxrd" && text != "mboxo" && text != "mboxcl2")
        throw EqmUsageError("invalid --mbox-format '" + text + "': use mboxrd, mboxo or mboxcl2");
      options.MboxFormat = text == "mboxo"     ? TqmMboxFormat::mfMboxo
                           : text == "mboxcl2" ? TqmMboxFormat::mfMboxcl2
                                               : TqmMboxFormat::mfMboxrd;
    } else if (arg == "--recursive" || arg == "-r") {
      options.Recursive = true;
    } else if (arg == "--quiet" || arg == "-q") {
      options.Quiet = true;
    } else if (name == "--max-size") {
      const std::string text = reader.Value(name, value, "SIZE");
      const auto size = ParseSize(text);
      if (!size) throw EqmUsageError("invalid size '" + text + "'");
      options.MaxSize = *size;
    } else if (arg == "--json") {
      options.Json = true;
    } else if (arg == "--no-dmarc") {
      options.Dmarc = false;
    } else if (name == "--authserv-id") {
      options.AuthServId = reader.Value(name, value, "a host name");
      // Needed because an inline "--authserv-id=" passes through Value as an empty string.
      if (options.AuthServId.empty()) throw EqmUsageError("--authserv-id needs a host name");
    } else {
      throw EqmUsageError("unknown option '" + arg + "'");
    }
  }
  if (options.Files.empty()) throw EqmUsageError("no message file given");
  return options;
}

// "HOST:PORT" of a SOCKS proxy.
void ParseSocks(const std::string& text, TqmCheckMailSettings& settings) {
  // Reuses the DNS server syntax, but also requires a ':' because a SOCKS proxy has no default
  // port here.
  const auto server = ParseDnsServerOption(text);
  if (!server || text.find(':') == std::string::npos) {
    throw EqmUsageError("invalid SOCKS proxy '" + text + "': use HOST:PORT");
  }
  settings.SocksServer = server->Host;
  settings.SocksPort = server->Port;
}

TqmCheckOptions ParseCheck(TqmArgReader& reader) {
  TqmCheckOptions options;
  TqmCheckMailSettings& settings = options.Settings;
  // Cleared so that a missing --server is caught after the loop, whatever default the settings
  // type carries.
  settings.Server.clear();
  bool portGiven = false;
  bool tlsGiven = false;
  bool folderGiven = false;
  while (!reader.AtEnd()) {
    const std::string& arg = reader.Next();
    const auto [name, value] = TqmArgReader::Split(arg);
    if (name == "--protocol") {
      const std::string text = reader.Value(name, value, "pop3 or imap");
      if (text != "pop3" && text != "imap")
        throw EqmUsageError("invalid --protocol '" + text + "': use pop3 or imap");
      settings.Protocol = text == "imap" ? TqmProtocolChoice::pcImap : TqmProtocolChoice::pcPop3;
    } else if (name == "--folder") {
      settings.Folder = reader.Value(name, value, "NAME");
      if (settings.Folder.empty()) throw EqmUsageError("--folder needs a NAME");
      folderGiven = true;
    } else if (arg == "--list-folders") {
      options.ListFolders = true;
    } else if (name == "--server") {
      settings.Server = reader.Value(name, value, "HOST");
    } else if (name == "--port") {
      const std::string text = reader.Value(name, value, "a port number");
      const auto port = ParseNumber(text, 1, 65535);
      if (!port) throw EqmUsageError("invalid port '" + text + "'");
      settings.Port = *port;
      portGiven = true;
    } else if (name == "--user") {
      settings.UserName = reader.Value(name, value, "NAME");
    } else if (name == "--password-file") {
      options.PasswordFile = reader.Value(name, value, "FILE");
    } else if (name == "--password") {
      throw EqmUsageError(
          "a password is never taken from the command line (other users can read it there): use "
          "--password-file, DKIMCHECK_PASSWORD or the prompt");
    } else if (name == "--tls") {
      const std::string text = reader.Value(name, value, "none, stls or implicit");
      const auto tls = TlsChoiceFromName(text);
      if (!tls) throw EqmUsageError("invalid --tls '" + text + "': use none, stls or implicit");
      settings.Tls = *tls;
      tlsGiven = true;
    } else if (name == "--ca-file" || name == "--add-ca-file") {
      // A second CA option of either kind is refused, so the two options cannot be combined or
      // repeated.
      if (!settings.CaFile.empty())
        throw EqmUsageError("give one of --ca-file and --add-ca-file, once");
      settings.CaFile = reader.Value(name, value, "FILE");
      settings.CaFileBesideSystemStore = name == "--add-ca-file";
    } else if (name == "--auth") {
      // Built once on first use and reused by later --auth options.
      static const std::map<std::string, TqmAuthChoice> cAuth = {
          {"user", TqmAuthChoice::acUser},        {"apop", TqmAuthChoice::acApop},
          {"cram-md5", TqmAuthChoice::acCramMd5}, {"ntlm", TqmAuthChoice::acNtlm},
          {"xoauth2", TqmAuthChoice::acXOAuth2},  {"plain", TqmAuthChoice::acPlain}};
      const std::string text = reader.Value(name, value, "a mechanism");
      const auto found = cAuth.find(text);
      if (found == cAuth.end()) {
        throw EqmUsageError("invalid --auth '" + text +
                            "': use user, apop, cram-md5, ntlm, xoauth2 or plain");
      }
      settings.Auth = found->second;
    } else if (name == "--token-file") {
      options.TokenFile = reader.Value(name, value, "FILE");
    } else if (name == "--socks4" || name == "--socks4a" || name == "--socks5") {
      ParseSocks(reader.Value(name, value, "HOST:PORT"), settings);
      settings.Socks = name == "--socks4"    ? TqmSocksChoice::scSocks4
                       : name == "--socks4a" ? TqmSocksChoice::scSocks4a
                                             : TqmSocksChoice::scSocks5;
    } else if (name == "--socks-user") {
      settings.SocksUserName = reader.Value(name, value, "NAME");
    } else if (name == "--socks-password-file") {
      options.SocksPasswordFile = reader.Value(name, value, "FILE");
    } else if (name == "--dns") {
      const std::string text = reader.Value(name, value, "HOST[:PORT]");
      const auto dns = ParseDnsServerOption(text);
      if (!dns) throw EqmUsageError("invalid DNS server '" + text + "'");
      settings.DnsServer = dns->Host;
      settings.DnsPort = dns->Port;
    } else if (name == "--timeout") {
      const std::string text = reader.Value(name, value, "SECONDS");
      const auto seconds = ParseNumber(text, 1, 3600);
      if (!seconds) throw EqmUsageError("invalid --timeout '" + text + "': use 1 to 3600 seconds");
      settings.TimeOutSeconds = *seconds;
    } else if (arg == "--json" || arg == "--trace") {
      (arg == "--json" ? options.Json : options.Trace) = true;
    } else if (arg == "--no-dmarc") {
      options.Dmarc = false;
    } else {
      throw EqmUsageError("unknown option '" + arg + "'");
    }
  }
  // These checks run after every argument is read, so options may come in any order.
  if (settings.Server.empty()) throw EqmUsageError("check needs --server HOST");
  if (settings.UserName.empty()) throw EqmUsageError("check needs --user NAME");
  const bool imap = settings.Protocol == TqmProtocolChoice::pcImap;
  if (!imap && (folderGiven || options.ListFolders))
    throw EqmUsageError("--folder and --list-folders need --protocol imap");
  if (imap && settings.Auth == TqmAuthChoice::acApop)
    throw EqmUsageError("--protocol imap logs on with user, plain, cram-md5, ntlm or xoauth2");
  // Without --tls, TLS is implicit only when the given port is the protocol's implicit-TLS port.
  // For example, pop3 with --port 995 gives implicit, while pop3 with no --port gives none.
  if (!tlsGiven) {
    const int implicitPort = DefaultPort(TqmTlsChoice::tcImplicit, settings.Protocol);
    settings.Tls = portGiven && settings.Port == implicitPort ? TqmTlsChoice::tcImplicit
                                                              : TqmTlsChoice::tcNone;
  }
  // The port default is chosen after TLS because it depends on it. With pop3 and no TLS options,
  // the port becomes DefaultPort(none, pop3), which the help gives as 110.
  if (!portGiven) settings.Port = DefaultPort(settings.Tls, settings.Protocol);
  if (settings.Auth == TqmAuthChoice::acXOAuth2 && options.TokenFile.empty()) {
    throw EqmUsageError("--auth xoauth2 needs --token-file FILE");
  }
  if (!options.SocksPasswordFile.empty() && settings.SocksUserName.empty()) {
    throw EqmUsageError("--socks-password-file needs --socks-user NAME");
  }
  return options;
}

}  // namespace

TqmCliCommand ParseCommandLine(const std::vector<std::string>& args) {
  // An empty list is a usage error: RunDkimCheck prints the short usage and returns 2.
  if (args.empty()) throw EqmUsageError("no command given");
  TqmCliCommand command;
  const std::string& name = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // A -h or --help anywhere before "--" returns at once, before any option is checked, so errors
  // elsewhere on the same line go unreported. Stopping at "--" lets a file named "--help" follow
  // it.
  for (const std::string& arg : rest) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") return command;
  }
  TqmArgReader reader(rest);
  // "help" is accepted as a command word here, besides -h and --help.
  if (name == "-h" || name == "--help" || name == "help") {
    command.Action = TqmCliAction::caHelp;
  } else if (name == "--version") {
    command.Action = TqmCliAction::caVersion;
  } else if (name == "verify") {
    command.Action = TqmCliAction::caVerify;
    command.Verify = ParseVerify(reader);
  } else if (name == "check") {
    command.Action = TqmCliAction::caCheck;
    command.Check = ParseCheck(reader);
  } else {
    throw EqmUsageError("unknown command '" + name + "'");
  }
  return command;
}

}  // namespace qm
