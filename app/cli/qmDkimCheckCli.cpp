/*
 * Dispatches the dkimcheck command line and formats the result line of verify. RunDkimCheck parses
 * the arguments with ParseCommandLine, then prints the help or version text or passes the parsed
 * options to RunVerifyCommand or RunCheckCommand. A usage error, whether from parsing or from
 * inside a command, prints the problem and the short usage text. Any other exception prints one
 * shortened line. Both paths return cecUsage. ReadMessageFile opens one file, refuses a directory
 * and refuses an oversized regular file before reading anything, then fills a message source.
 * VerifyVerdict and FormatVerifyResult turn the signatures a Verify examined, plus the error it
 * ended with, into the verdict word and the detail field of verify's tab-separated output line.
 */
#include "cli/qmDkimCheckCli.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ostream>

#include "core/qmCheckResult.h"
#include "dkim/qmDkim.h"
#include "mail/qmMailMessage.h"
#include "mailstore/qmDiskStore.h"
#include "text/qmSystemError.h"

#ifndef QM_VERSION
// The version that --version prints when the build defines no QM_VERSION of its own.
#define QM_VERSION "unknown"
#endif

namespace qm {

namespace {

// The short usage text that Usage appends after every usage error. Its first two lines repeat the
// Usage lines of cHelp, so a change to the syntax belongs in both.
constexpr const char* cUsage =
    "Usage: dkimcheck check --server HOST [--port N] --user NAME [OPTION...]\n"
    "       dkimcheck verify [--dns HOST[:PORT]] [--max-size SIZE] [--json] FILE...\n"
    "       dkimcheck --help | --version\n";

// The full help, written to standard output for help, -h or --help. It documents exit statuses and
// output formats that the command code has to keep.
constexpr const char* cHelp =
    "dkimcheck checks the DKIM signatures of e-mail messages.\n"
    "\n"
    "Usage: dkimcheck check --server HOST [--port N] --user NAME [OPTION...]\n"
    "       dkimcheck verify [--dns HOST[:PORT]] [--max-size SIZE] [--json] FILE...\n"
    "\n"
    "check logs in to a POP3 mailbox or an IMAP folder, retrieves every\n"
    "message (nothing is deleted; over IMAP nothing is marked as read\n"
    "either), verifies its DKIM signatures and prints one line per message:\n"
    "\"( DKIM OK ) \", \"( NO DKIM ) \" or \"( DKIM FAIL ) \" and the subject, then\n"
    "\"Done\". A message the server would not send is \"( DKIM FAIL ) \" with\n"
    "the reason in place of the subject, and a line on standard error.\n"
    "\n"
    "  --protocol pop3|imap   the mailbox protocol (default pop3)\n"
    "  --server HOST          the POP3 or IMAP server\n"
    "  --port N               its port (default POP3: 995 with --tls implicit,\n"
    "                         else 110; IMAP: 993 with --tls implicit, else 143)\n"
    "  --folder NAME          IMAP: the folder to check (default INBOX), opened\n"
    "                         read-only\n"
    "  --list-folders         IMAP: print the folders, one a line, and check none\n"
    "  --user NAME            the mailbox user\n"
    "  --password-file FILE   the password is the first line of FILE; otherwise\n"
    "                         DKIMCHECK_PASSWORD, otherwise a prompt on the\n"
    "                         terminal. Never give a password as an argument.\n"
    "  --tls none|stls|implicit  default: implicit on port 995 (IMAP: 993),\n"
    "                         none otherwise; stls is STARTTLS for IMAP;\n"
    "                         a password or token that would go without TLS to\n"
    "                         another host gets a warning\n"
    "  --ca-file FILE         trust the CA certificates of FILE (PEM) instead of\n"
    "                         the system's\n"
    "  --add-ca-file FILE     trust the CA certificates of FILE (PEM) beside the\n"
    "                         system's\n"
    "  --auth user|apop|cram-md5|ntlm|xoauth2|plain  logon (default user:\n"
    "                         USER/PASS, for IMAP LOGIN); apop, cram-md5 and\n"
    "                         ntlm take the strongest of these the server offers\n"
    "                         (NTLM, CRAM-MD5, APOP); cram-md5 and ntlm never\n"
    "                         fall back to APOP. IMAP: user, plain\n"
    "                         (AUTHENTICATE PLAIN), cram-md5, ntlm or xoauth2\n"
    "  --token-file FILE      the XOAUTH2 bearer token, first line of FILE\n"
    "  --socks4|--socks4a|--socks5 HOST:PORT  connect through a SOCKS proxy\n"
    "  --socks-user NAME, --socks-password-file FILE  its logon\n"
    "  --dns HOST[:PORT]      the DNS server for key records (default: the\n"
    "                         nameservers of /etc/resolv.conf)\n"
    "  --timeout SECONDS      longest wait of each network step\n"
    "  --json                 one JSON object per message instead of the lines:\n"
    "                         number, size, subject, from, status and each\n"
    "                         signature's domain, selector, algorithm,\n"
    "                         canonicalization, result and error; with the\n"
    "                         RFC 8601 words and From alignment as for verify;\n"
    "                         over IMAP also the message's uid and folder, and\n"
    "                         the From domain's DMARC result (dmarc) and the\n"
    "                         ARC chain (arc) as for verify\n"
    "  --no-dmarc             with --json: no DMARC result, no policy lookups\n"
    "  --trace                the exchange with the server on standard error,\n"
    "                         secrets masked\n"
    "\n"
    "What a server or a message says is printed with control characters as\n"
    "blanks; an error is cut to 500 characters. In the lines a subject's runs\n"
    "of white space are one blank and its bidirectional controls are dropped;\n"
    "a subject shows at most 200 columns, on a terminal no more than fits its\n"
    "width, and a \"(\" after a run of padding loses the blank after it. JSON\n"
    "keeps the whole subject.\n"
    "\n"
    "Exit status of check: 0 when the run completed (whatever the messages'\n"
    "status), 1 when it ended early (connection, TLS, logon, server), 2 for a\n"
    "usage error, 3 when the run completed but messages could not be read\n"
    "(the server refused them or left them out of its listing).\n"
    "\n"
    "verify checks mail kept on disk. Each FILE may be a message file, an\n"
    "mbox file (it starts with a \"From \" line; an empty file is an empty\n"
    "mbox), a Maildir (its cur/ and new/; tmp/ is skipped), a directory of\n"
    "such files (hidden files are skipped), or - for standard input. Message\n"
    "files have CR LF or LF line ends; in a message whose first line ends in\n"
    "CR LF only CR LF ends a line, as on the wire. verify checks each\n"
    "message's DKIM signatures and prints one line per message, in input\n"
    "order:\n"
    "\n"
    "  FILE<TAB>pass|fail|none<TAB>d=DOMAIN s=SELECTOR verified|failed[: ERROR]; ...<TAB>SUBJECT\n"
    "\n"
    "FILE is the message file, or FILE:N for the Nth message of an mbox.\n"
    "pass: every signature checked verified; fail: a signature failed (the\n"
    "first failure ends the check of that message); none: no DKIM-Signature.\n"
    "SUBJECT is the message's decoded subject. Output is UTF-8: invalid bytes\n"
    "show as U+FFFD, control characters as blanks. A message that cannot be\n"
    "checked (unreadable, larger than --max-size, not mail) gets an error line\n"
    "on standard error in its place, and the run goes on.\n"
    "\n"
    "  --dns HOST[:PORT]  ask this DNS server for the key records (an IPv6\n"
    "                     address with a port as [ADDRESS]:PORT). Without it\n"
    "                     the nameservers of /etc/resolv.conf are used.\n"
    "  -r, --recursive    directories: their subdirectories too (in a Maildir,\n"
    "                     its Maildir++ folders)\n"
    "  --mbox-format mboxrd|mboxo|mboxcl2  how \"From \" lines in messages were\n"
    "                     kept in the mbox files (default mboxrd: \">From \"\n"
    "                     quoted at any depth). mboxo quoting loses\n"
    "                     information: a body line \">From \" reads back as\n"
    "                     \"From \", and its signature may fail. mboxcl2 quotes\n"
    "                     nothing and counts each body in Content-Length, as\n"
    "                     Dovecot's mbox storage does; only there is\n"
    "                     Content-Length trusted.\n"
    "  -j N, --jobs N     check N messages at once (default: one per processor\n"
    "                     this process may run on); the output keeps the input\n"
    "                     order, and each key record is looked up once\n"
    "  -q, --quiet        no progress line and no summary on a terminal\n"
    "  --max-size SIZE    refuse a message larger than SIZE bytes (a suffix K,\n"
    "                     M or G multiplies by 1024 once, twice or thrice;\n"
    "                     0: no limit) without reading it whole. It applies to\n"
    "                     each message of an mbox. Default: 256M.\n"
    "  --json             one JSON object per message instead of the line:\n"
    "                     file (and for an mbox message its number and\n"
    "                     fromLineDate, for a Maildir message its maildirFlags),\n"
    "                     verdict, subject, from, status, fromDomain, an\n"
    "                     Authentication-Results value, and per signature its\n"
    "                     result and error, its RFC 8601 word (dkim: pass, fail,\n"
    "                     neutral, policy, temperror, permerror) and reason, its\n"
    "                     alignment with the From domain (strict, relaxed, none),\n"
    "                     unalignedPass (a pass by an unrelated domain) and\n"
    "                     weakAlgorithm (rsa-sha1); and the From domain's DMARC\n"
    "                     result by DKIM alone (dmarc: result, policy, domain,\n"
    "                     recordDomain, alignment, reason; SPF is not evaluated)\n"
    "                     and its ARC chain (arc: result pass, fail or none,\n"
    "                     reason, failedInstance, chain of instance, domain and\n"
    "                     what the hop said of DKIM, oldestPass)\n"
    "  --no-dmarc         with --json: no DMARC result, no policy lookups\n"
    "  --authserv-id HOST the name that opens the Authentication-Results value\n"
    "                     (default: this host's name)\n"
    "\n"
    "On a terminal, standard error shows a progress line (messages done of\n"
    "those found so far, rate, time left) and at the end a summary: the\n"
    "counts of pass, fail and none and the failures most seen.\n"
    "\n"
    "Exit status of verify: 0 when every message passed or had no\n"
    "signature, 1 when any failed, 2 for a usage error or a message that\n"
    "could not be checked.\n";

// Writes the problem through PrintableText, so control characters in a user-supplied argument
// cannot reach the terminal raw. It then writes the short usage and returns cecUsage (2), so
// callers can return its result directly.
int Usage(std::ostream& err, const std::string& problem) {
  err << "dkimcheck: " << PrintableText(problem) << "\n" << cUsage;
  return cecUsage;
}

}  // namespace

// O_CLOEXEC keeps the descriptor from being inherited across an exec by anything this process
// starts.
void ReadMessageFile(const std::string& path, TqmMessageSource& source, int64_t maxSize) {
  TqmFileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // When open fails, fstat is skipped by short-circuit, so errno still holds open's error. Either
  // failure raises EqmError carrying errno's text and value.
  if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0) {
    throw EqmError(GetSystemErrorText(errno), errno);
  }
  // A directory opens without error under O_RDONLY, so it is refused here as EISDIR instead of
  // failing later at the first read.
  if (S_ISDIR(info.st_mode)) throw EqmError(GetSystemErrorText(EISDIR), EISDIR);
  // A file's size is known before reading; a pipe is read no further than
  // one block past the limit.
  if (S_ISREG(info.st_mode) && maxSize > 0 && info.st_size > maxSize) {
    // Only a regular file has a meaningful st_size. With maxSize 1024, a 2000-byte file throws
    // here before any byte is read. maxSize 0 skips the check.
    throw EqmMailError(MessageTooLargeText(maxSize));
  }
  // The last argument gives FillMessageSource the expected byte count of a regular file, and 0 for
  // a pipe or device, whose size is unknown in advance.
  FillMessageSource(source, {}, file, maxSize,
                    S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0);
}

// Any value other than fvFail or fvNone gives "pass".
const char* VerdictWord(TqmFileVerdict verdict) {
  return verdict == TqmFileVerdict::fvFail   ? "fail"
         : verdict == TqmFileVerdict::fvNone ? "none"
                                             : "pass";
}

// A non-empty verifyError fails the file whatever its signatures say. Otherwise any signature not
// dvsVerified fails it. With no failure, zero signatures mean none and one or more mean pass.
// Examples: two verified signatures and an empty error give pass; no signatures with the error
// "bad header" give fail.
TqmFileVerdict VerifyVerdict(const TqmDkimSignatureList& signatures,
                             const std::string& verifyError) {
  if (!verifyError.empty()) return TqmFileVerdict::fvFail;
  for (int i = 0; i < signatures.Count(); ++i) {
    if (signatures.Items(i).VerifyStatus().Status() != TqmDkimSignatureStatus::dvsVerified)
      return TqmFileVerdict::fvFail;
  }
  return signatures.Count() == 0 ? TqmFileVerdict::fvNone : TqmFileVerdict::fvPass;
}

std::string FormatVerifyResult(const TqmDkimSignatureList& signatures,
                               const std::string& verifyError) {
  std::string details;
  bool errorShown = false;
  // Each signature becomes "d=DOMAIN s=SELECTOR verified" or "... failed[: TEXT]", and entries are
  // separated by "; ". Domain, selector and error go through PrintableText because they come from
  // the message.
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
    details += "failed";
    // A failed signature with no error text of its own borrows verifyError, so the error that
    // stopped Verify shows beside the signature it stopped at.
    const std::string& text = status.ErrorText().empty() ? verifyError : status.ErrorText();
    if (!text.empty()) details += ": " + PrintableText(text);
    // The comparison is by text, so a signature whose own error equals verifyError also counts as
    // showing it, and the error is not printed a second time below.
    errorShown = errorShown || text == verifyError;
  }
  // An error that ended Verify outside any signature still has to show.
  if (!verifyError.empty() && !errorShown) {
    // For example, one verified signature plus the error "bad header" gives "d=a s=b verified;
    // error: bad header". With no signatures at all it gives "error: bad header".
    details += (details.empty() ? "error: " : "; error: ") + PrintableText(verifyError);
  }
  // The word comes from VerifyVerdict on the same inputs, so the verdict and the details never
  // disagree.
  return std::string(VerdictWord(VerifyVerdict(signatures, verifyError))) + '\t' + details;
}

int RunDkimCheck(const std::vector<std::string>& args, TqmCliIo& io) {
  TqmCliCommand command;
  try {
    // Parse errors are caught apart from command errors. In both cases nothing has been written
    // yet except the usage message.
    command = ParseCommandLine(args);
  } catch (const EqmUsageError& error) {
    return Usage(io.Err, error.what());
  }
  try {
    switch (command.Action) {
      case TqmCliAction::caHelp:
        io.Out << cHelp;
        return cecSuccess;
      case TqmCliAction::caVersion:
        io.Out << "dkimcheck " << QM_VERSION << "\n";
        return cecSuccess;
      case TqmCliAction::caVerify:
        return RunVerifyCommand(command.Verify, io);
      case TqmCliAction::caCheck:
        return RunCheckCommand(command.Check, io);
    }
  } catch (const EqmUsageError& error) {
    return Usage(io.Err, error.what());
  } catch (const std::exception& error) {
    // PrintableExcerpt shortens the exception text and makes it printable, since it may quote a
    // server or a message.
    io.Err << "dkimcheck: " << PrintableExcerpt(error.what()) << "\n";
  }
  // Reached after a non-usage exception, and also when the switch matches no action. Either way
  // the exit status is cecUsage (2).
  return cecUsage;
}

// Suited to tests and non-interactive callers. PromptSecret is left empty, so without a password
// file or DKIMCHECK_PASSWORD the check command ends in a usage error. ErrIsTerminal is false and
// OutColumns 0, so no progress line is shown and no lines are cut to a width.
int RunDkimCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TqmCliIo io{out, err, [](const char* name) { return std::getenv(name); }, {}, false};
  return RunDkimCheck(args, io);
}

}  // namespace qm
