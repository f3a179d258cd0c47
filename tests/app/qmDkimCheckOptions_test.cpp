/*
 * Tests ParseCommandLine, which turns an argument list into a TqmCliCommand. The first word picks
 * the action ("check" or "verify"), or "--help" or "--version" stands alone. The options then fill
 * the command's Check or Verify part, and where a port or TLS choice is left out it is derived
 * from the other settings. A bad line throws EqmUsageError, and the tests match a phrase of its
 * message. ParseCheck puts "check" in front of each list so the check tests can give only options.
 * Help beats other errors, and "--" ends the options.
 */
#include "cli/qmDkimCheckOptions.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// args is taken by value, so putting "check" in front leaves the caller's vector as it was.
// EXPECT_EQ (not ASSERT) lets the Check part be returned even if the action is wrong, so the later
// checks still report.
TqmCheckOptions ParseCheck(std::vector<std::string> args) {
  args.insert(args.begin(), "check");
  const TqmCliCommand command = ParseCommandLine(args);
  EXPECT_EQ(command.Action, TqmCliAction::caCheck);
  return command.Check;
}

TEST(DkimCheckOptions, CheckSettings) {
  // With only server and user, the defaults are port 110, no TLS, user logon and an empty
  // password.
  TqmCheckOptions options = ParseCheck({"--server", "pop.example.test", "--user", "alice"});
  EXPECT_EQ(options.Settings.Server, "pop.example.test");
  EXPECT_EQ(options.Settings.UserName, "alice");
  EXPECT_EQ(options.Settings.Port, 110);
  EXPECT_EQ(options.Settings.Tls, TqmTlsChoice::tcNone);
  EXPECT_EQ(options.Settings.Auth, TqmAuthChoice::acUser);
  EXPECT_TRUE(options.Settings.Password.empty());

  options = ParseCheck({"--server=h",
                        "--user=u",
                        "--port=995",
                        "--password-file",
                        "pw",
                        "--ca-file",
                        "ca.pem",
                        "--auth",
                        "cram-md5",
                        "--socks5",
                        "proxy:1081",
                        "--socks-user",
                        "s",
                        "--socks-password-file",
                        "spw",
                        "--dns",
                        "127.0.0.1:5300",
                        "--timeout",
                        "7",
                        "--json",
                        "--trace"});
  EXPECT_EQ(options.Settings.Port, 995);
  EXPECT_EQ(options.Settings.Tls, TqmTlsChoice::tcImplicit);
  // Only the file name is stored. The password itself is not in the options.
  EXPECT_EQ(options.PasswordFile, "pw");
  EXPECT_EQ(options.Settings.CaFile, "ca.pem");
  // --ca-file gives a CA file in place of the system store, unlike --add-ca-file in the next test.
  EXPECT_FALSE(options.Settings.CaFileBesideSystemStore);
  EXPECT_EQ(options.Settings.Auth, TqmAuthChoice::acCramMd5);
  EXPECT_EQ(options.Settings.Socks, TqmSocksChoice::scSocks5);
  EXPECT_EQ(options.Settings.SocksServer, "proxy");
  EXPECT_EQ(options.Settings.SocksPort, 1081);
  EXPECT_EQ(options.Settings.SocksUserName, "s");
  EXPECT_EQ(options.SocksPasswordFile, "spw");
  EXPECT_EQ(options.Settings.DnsServer, "127.0.0.1");
  EXPECT_EQ(options.Settings.DnsPort, 5300);
  EXPECT_EQ(options.Settings.TimeOutSeconds, 7);
  EXPECT_TRUE(options.Json);
  EXPECT_TRUE(options.Trace);
  // Even with every other option given, the protocol stays POP3 and folder listing stays off
  // unless asked for.
  EXPECT_EQ(options.Settings.Protocol, TqmProtocolChoice::pcPop3);
  EXPECT_FALSE(options.ListFolders);

  // The folder name's UTF-8 octets pass through unchanged. Without --port, IMAP takes 143, not
  // POP3's 110.
  options = ParseCheck({"--server", "h", "--user", "u", "--protocol", "imap", "--folder",
                        "Entw\xc3\xbcrfe", "--list-folders", "--auth", "plain"});
  EXPECT_EQ(options.Settings.Protocol, TqmProtocolChoice::pcImap);
  EXPECT_EQ(options.Settings.Folder, "Entw\xc3\xbcrfe");
  EXPECT_TRUE(options.ListFolders);
  EXPECT_EQ(options.Settings.Auth, TqmAuthChoice::acPlain);
  EXPECT_EQ(options.Settings.Port, 143);
}

TEST(DkimCheckOptions, AddCaFileTrustsItBesideTheSystemStore) {
  TqmCheckOptions options =
      ParseCheck({"--server", "h", "--user", "u", "--add-ca-file", "extra.pem"});
  // Both CA options fill the same CaFile field. Only the flag below tells them apart.
  EXPECT_EQ(options.Settings.CaFile, "extra.pem");
  EXPECT_TRUE(options.Settings.CaFileBesideSystemStore);
}

// The security choice and the port default to each other.
TEST(DkimCheckOptions, TlsAndPortDefaults) {
  // One row per case: a label for SCOPED_TRACE, the extra arguments, and the expected TLS choice
  // and port.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    TqmTlsChoice tls;
    int port;
  } cases[] = {
      {"nothing", {}, TqmTlsChoice::tcNone, 110},
      {"port 995", {"--port", "995"}, TqmTlsChoice::tcImplicit, 995},
      {"port 1995", {"--port", "1995"}, TqmTlsChoice::tcNone, 1995},
      {"implicit", {"--tls", "implicit"}, TqmTlsChoice::tcImplicit, 995},
      {"stls", {"--tls", "stls"}, TqmTlsChoice::tcStls, 110},
      {"implicit on 2995", {"--tls", "implicit", "--port", "2995"}, TqmTlsChoice::tcImplicit, 2995},
      {"none on 995", {"--port", "995", "--tls", "none"}, TqmTlsChoice::tcNone, 995},
      {"imap", {"--protocol", "imap"}, TqmTlsChoice::tcNone, 143},
      {"imap on 993", {"--protocol", "imap", "--port", "993"}, TqmTlsChoice::tcImplicit, 993},
      {"imap implicit", {"--tls", "implicit", "--protocol", "imap"}, TqmTlsChoice::tcImplicit, 993},
      {"imap on 995", {"--protocol", "imap", "--port", "995"}, TqmTlsChoice::tcNone, 995},
  };
  // Each guess depends on the protocol. 995 means implicit TLS only for POP3 ("imap on 995" stays
  // none), and 993 only for IMAP. An explicit --tls wins over the port ("none on 995"). Order does
  // not matter: "imap implicit" gives --tls before --protocol and still gets 993.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and user are always given, so only the TLS and port logic can differ between cases.
    std::vector<std::string> args = {"--server", "h", "--user", "u"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TqmCheckOptions options = ParseCheck(args);
    EXPECT_EQ(options.Settings.Tls, c.tls);
    EXPECT_EQ(options.Settings.Port, c.port);
  }
}

// Each message is matched as a substring, so other wording around it may change. The verify cases
// show the checks on files, jobs (also in attached form "-jx") and mbox format.
TEST(DkimCheckOptions, UsageErrorsSayWhatIsWrong) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"no command", {}, "no command given"},
      {"unknown command", {"fetch"}, "unknown command 'fetch'"},
      {"no server", {"check", "--user", "u"}, "check needs --server HOST"},
      {"no user", {"check", "--server", "h"}, "check needs --user NAME"},
      {"password argument",
       {"check", "--server", "h", "--user", "u", "--password", "x"},
       "never taken from the command line"},
      {"password inline",
       {"check", "--server", "h", "--user", "u", "--password=x"},
       "never taken from the command line"},
      {"port text",
       {"check", "--server", "h", "--user", "u", "--port", "abc"},
       "invalid port 'abc'"},
      {"port 0", {"check", "--server", "h", "--user", "u", "--port", "0"}, "invalid port '0'"},
      {"port missing",
       {"check", "--server", "h", "--user", "u", "--port"},
       "--port needs a port number"},
      {"tls", {"check", "--server", "h", "--user", "u", "--tls", "ssl"}, "invalid --tls 'ssl'"},
      {"auth",
       {"check", "--server", "h", "--user", "u", "--auth", "gssapi"},
       "invalid --auth 'gssapi'"},
      {"token missing",
       {"check", "--server", "h", "--user", "u", "--auth", "xoauth2"},
       "--auth xoauth2 needs --token-file FILE"},
      {"socks without port",
       {"check", "--server", "h", "--user", "u", "--socks5", "proxy"},
       "invalid SOCKS proxy 'proxy'"},
      {"socks password alone",
       {"check", "--server", "h", "--user", "u", "--socks-password-file", "f"},
       "--socks-password-file needs --socks-user NAME"},
      {"dns", {"check", "--server", "h", "--user", "u", "--dns", "h:0"}, "invalid DNS server"},
      {"timeout",
       {"check", "--server", "h", "--user", "u", "--timeout", "0"},
       "invalid --timeout '0'"},
      {"unknown option",
       {"check", "--server", "h", "--user", "u", "--fast"},
       "unknown option '--fast'"},
      {"two CA files",
       {"check", "--server", "h", "--user", "u", "--ca-file", "a", "--add-ca-file", "b"},
       "give one of --ca-file and --add-ca-file, once"},
      {"verify without file", {"verify"}, "no message file given"},
      {"no jobs", {"verify", "-j", "0", "f"}, "invalid number of jobs '0'"},
      {"jobs not a number", {"verify", "-jx", "f"}, "invalid number of jobs 'x'"},
      {"jobs without value", {"verify", "--jobs"}, "--jobs needs a number of jobs"},
      {"mbox format", {"verify", "--mbox-format", "mboxcl", "f"}, "invalid --mbox-format 'mboxcl'"},
      {"protocol",
       {"check", "--server", "h", "--user", "u", "--protocol", "smtp"},
       "invalid --protocol 'smtp'"},
      {"folder over POP3",
       {"check", "--server", "h", "--user", "u", "--folder", "Sent"},
       "--folder and --list-folders need --protocol imap"},
      {"folder list over POP3",
       {"check", "--server", "h", "--user", "u", "--list-folders"},
       "--folder and --list-folders need --protocol imap"},
      {"apop over IMAP",
       {"check", "--server", "h", "--user", "u", "--protocol", "imap", "--auth", "apop"},
       "--protocol imap logs on with user, plain, cram-md5, ntlm or xoauth2"},
  };
  // If the parse returns normally the case fails. An exception other than EqmUsageError leaves the
  // loop and fails the whole test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseCommandLine(c.args);
      ADD_FAILURE() << "no usage error";
    } catch (const EqmUsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

TEST(DkimCheckOptions, VerifySettings) {
  // Defaults for verify are 0 jobs, no recursion, not quiet, the mboxrd format, and the files in
  // the order given.
  TqmVerifyOptions options = ParseCommandLine({"verify", "a", "-"}).Verify;
  EXPECT_EQ(options.Jobs, 0);
  EXPECT_FALSE(options.Recursive);
  EXPECT_FALSE(options.Quiet);
  EXPECT_EQ(options.MboxFormat, TqmMboxFormat::mfMboxrd);
  // "-" is kept as a file name, not taken as an option.
  EXPECT_EQ(options.Files, (std::vector<std::string>{"a", "-"}));
  // The same settings in three spellings: short with the value attached, long with "=", and short
  // with the value as its own argument.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"verify", "-j3", "-r", "-q", "--mbox-format", "mboxo", "a"},
           {"verify", "--jobs=3", "--recursive", "--quiet", "--mbox-format=mboxo", "a"},
           {"verify", "-j", "3", "--recursive", "-q", "--mbox-format", "mboxo", "a"}}) {
    options = ParseCommandLine(args).Verify;
    EXPECT_EQ(options.Jobs, 3);
    EXPECT_TRUE(options.Recursive);
    EXPECT_TRUE(options.Quiet);
    EXPECT_EQ(options.MboxFormat, TqmMboxFormat::mfMboxo);
    EXPECT_EQ(options.Files, std::vector<std::string>{"a"});
  }
}

TEST(DkimCheckOptions, HelpAndVersion) {
  EXPECT_EQ(ParseCommandLine({"--version"}).Action, TqmCliAction::caVersion);
  EXPECT_EQ(ParseCommandLine({"--help"}).Action, TqmCliAction::caHelp);
  // Help wins over what else is wrong with the line.
  EXPECT_EQ(ParseCommandLine({"check", "--port", "x", "-h"}).Action, TqmCliAction::caHelp);
  // After "--" it is a file name.
  const TqmCliCommand command = ParseCommandLine({"verify", "--", "-h"});
  // Because "--" comes first, "-h" is read as a file name, so the action stays verify.
  EXPECT_EQ(command.Action, TqmCliAction::caVerify);
  EXPECT_EQ(command.Verify.Files, std::vector<std::string>{"-h"});
}

}  // namespace
}  // namespace qm
