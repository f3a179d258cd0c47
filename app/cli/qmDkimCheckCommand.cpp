// "dkimcheck check": the mailbox run of the window, printed as lines or JSON.

#include <cerrno>
#include <fstream>
#include <ostream>
#include <sstream>

#include "cli/qmDkimCheckCli.h"
#include "core/qmCheckMailRun.h"
#include "core/qmProtocolTrace.h"
#include "core/qmResultJson.h"

namespace qm {

namespace {

// Read only when no --password-file is given, and before any prompt is shown.
constexpr const char* cPasswordVariable = "DKIMCHECK_PASSWORD";

// The first line of a file that holds a secret, without its line end.
std::string ReadSecretFile(const std::string& path, const char* what) {
  // Binary mode keeps a CR LF file's "\r" in the line, where the following step strips it. An
  // empty file yields an empty secret, not an error.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw EqmUsageError("cannot read the " + std::string(what) + " file '" + path +
                        "': " + GetSystemErrorText(errno));
  }
  std::string line;
  std::getline(file, line);
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Tries the sources in order: the password file, then the environment variable, then the prompt.
// The first that answers wins, and a variable set to an empty value still counts as an answer. The
// prompt returns nothing when there is no terminal or the read fails, and that ends in a usage
// error.
std::string Password(const TqmCheckOptions& options, TqmCliIo& io) {
  if (!options.PasswordFile.empty()) return ReadSecretFile(options.PasswordFile, "password");
  if (const char* value = io.GetEnv ? io.GetEnv(cPasswordVariable) : nullptr) return value;
  if (io.PromptSecret) {
    const TqmCheckMailSettings& settings = options.Settings;
    if (auto typed = io.PromptSecret("Password for " + PrintableText(settings.UserName) + " at " +
                                     PrintableText(settings.Server) + ": ")) {
      return *typed;
    }
  }
  throw EqmUsageError(std::string("no password: use --password-file FILE, ") + cPasswordVariable +
                      " or run on a terminal to be asked");
}

// Both callbacks capture trace and err by reference, so these must outlive every command the
// client sends. Each command passes CommandIsSecret to the trace, which lets it mask logon
// secrets.
void InstallTrace(TqmTcpCommandClient& client, TqmProtocolTrace& trace, std::ostream& err) {
  client.OnSendCommand = [&trace, &err](auto& sender, const auto& text) {
    err << trace.Command(text, sender.CommandIsSecret()) << '\n' << std::flush;
  };
  client.OnReceiveResponse = [&trace, &err](auto&, const auto& lines) {
    for (const std::string& line : trace.Reply({lines.begin(), lines.end()})) err << line << '\n';
    err << std::flush;
  };
}

// "Done" is printed only after the whole listing succeeds. A failure part way leaves the folders
// already printed, adds one error line and returns cecFailed.
int ListFolders(TqmCheckMailRun& run, const std::string& where, TqmCliIo& io) {
  try {
    for (const std::string& folder : run.ListFolders())
      io.Out << PrintableText(folder) << '\n' << std::flush;
  } catch (const std::exception& error) {
    io.Err << "dkimcheck: " << PrintableText(where)
           << ": listing the folders failed: " << PrintableExcerpt(error.what()) << "\n";
    return cecFailed;
  }
  io.Out << "Done\n" << std::flush;
  return cecSuccess;
}

}  // namespace

int RunCheckCommand(const TqmCheckOptions& options, TqmCliIo& io) {
  TqmCheckMailSettings settings = options.Settings;
  // Before the secret is asked for, while the user can still choose TLS.
  if (const std::string warning = ClearTextWarning(settings); !warning.empty()) {
    io.Err << "dkimcheck: warning: " << PrintableText(warning)
           << "; use --tls stls or --tls implicit\n"
           << std::flush;
  }
  // Checking that the CA file is readable before any secret is asked for makes a wrong path a
  // usage error (2), not a failure after logon.
  if (!settings.CaFile.empty() && !std::ifstream(settings.CaFile)) {
    throw EqmUsageError("cannot read the CA file '" + settings.CaFile +
                        "': " + GetSystemErrorText(errno));
  }
  // XOAUTH2 logs on with a token alone, so no password is asked for. ParseCheck has already
  // required --token-file for this mechanism.
  if (settings.Auth == TqmAuthChoice::acXOAuth2) {
    settings.Token = ReadSecretFile(options.TokenFile, "token");
  } else {
    settings.Password = Password(options, io);
  }
  if (!options.SocksPasswordFile.empty()) {
    settings.SocksPassword = ReadSecretFile(options.SocksPasswordFile, "SOCKS password");
  }

  TqmCheckMailRun run;
  run.Apply(settings);
  // ARC and DMARC appear only in the JSON output, so line output skips their evaluation and the
  // DMARC policy lookups.
  run.SetEvaluateArc(options.Json);
  run.SetEvaluateDmarc(options.Json && options.Dmarc);
  TqmProtocolTrace trace;
  if (options.Trace) InstallTrace(run.Client(), trace, io.Err);
  const std::string where = settings.Server + ":" + std::to_string(settings.Port);
  // Listing folders replaces the message run entirely: no progress line, no message lines and no
  // unread count.
  if (options.ListFolders) return ListFolders(run, where, io);

  // The progress line rewrites itself with "\r", which would break up the trace lines on the same
  // stream, so --trace turns it off.
  const bool progress = io.ErrIsTerminal && !options.Trace;
  bool opened = false;
  // count stays -1 until OnCount reports the total. current stays 0 until the first message
  // starts. The catch block below uses both to name the step that failed.
  int count = -1;
  int current = 0;
  int unread = 0;
  TqmCheckMailEvents events;
  events.OnOpened = [&opened] { opened = true; };
  events.OnCount = [&count](int value) { count = value; };
  events.OnMissing = [&](int missing, int total) {
    io.Err << "dkimcheck: " << PrintableText(where) << ": the server's listing left out " << missing
           << " of " << total << " messages\n"
           << std::flush;
  };
  events.OnMessageStart = [&](int number, int total) {
    current = number;
    if (progress) io.Err << "\rmessage " << number << " of " << total << std::flush;
  };
  events.OnMessage = [&](const TqmMessageResult& result) {
    // "\r\033[K" moves to the start of the line and erases it, removing the progress text before
    // the result is printed.
    if (progress) io.Err << "\r\033[K" << std::flush;
    io.Out << (options.Json ? MessageJson(result) : result.Line(io.OutColumns)) << '\n'
           << std::flush;
    if (result.Unread) {
      ++unread;
      io.Err << "dkimcheck: " << PrintableText(where) << ": message " << result.Number
             << " could not be read: " << PrintableExcerpt(result.Error) << "\n"
             << std::flush;
    }
  };

  try {
    run.Run(events);
  } catch (const std::exception& error) {
    if (progress) io.Err << "\r\033[K";
    std::string step = "opening the mailbox (connect, TLS, logon)";
    // The step is judged by how far the events got. For example, current 3 with count 10 gives
    // "retrieving message 3 of 10". An opened IMAP run with no message started names the folder.
    if (current > 0) {
      step = "retrieving message " + std::to_string(current) + " of " + std::to_string(count);
    } else if (opened && settings.Protocol == TqmProtocolChoice::pcImap) {
      step = "opening the folder \"" + settings.Folder + "\"";
    } else if (opened) {
      step = "reading the message count";
    }
    io.Err << "dkimcheck: " << PrintableText(where) << ": " << step
           << " failed: " << PrintableExcerpt(error.what()) << "\n";
    return cecFailed;
  }
  // JSON output ends without "Done", so every line it prints is a JSON object.
  if (!options.Json) io.Out << "Done\n" << std::flush;
  // A message nobody could read is no checked message: the run says so.
  if (unread > 0) {
    io.Err << "dkimcheck: " << PrintableText(where) << ": " << unread << " of " << count
           << (count == 1 ? " message" : " messages") << " could not be read\n"
           << std::flush;
    return cecUnread;
  }
  return cecSuccess;
}

}  // namespace qm
