// dkimcheck-gui: the window. Options fill it in for a server (the password is
// typed, or comes from the design file installed with the program).

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QStandardPaths>
#include <cstdio>

#include "core/qmCheckMailSettings.h"
#include "gui/Unit1.h"

namespace {

// Looks beside the executable first, then in ../share/dkimcheck relative to it. The first file
// that exists wins, and an empty name means neither was found.
QString DesignFile() {
  const QDir programDir(QCoreApplication::applicationDirPath());
  for (const QString& candidate : {programDir.filePath("dkimcheck-gui.ini"),
                                   programDir.filePath("../share/dkimcheck/dkimcheck-gui.ini")}) {
    if (QFileInfo::exists(candidate)) return candidate;
  }
  return {};
}

// Reports a bad option on stderr and exits with status 2, before any window appears.
[[noreturn]] void Fail(const QString& text) {
  std::fprintf(stderr, "dkimcheck-gui: %s\n", qPrintable(text));
  std::exit(2);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // This is set before the state file's path is asked for, since the per-user config location
  // depends on the application name.
  QApplication::setApplicationName("dkimcheck");
  QApplication::setApplicationVersion(QM_VERSION);

  QCommandLineParser parser;
  parser.setApplicationDescription("Retrieve E-mail and verify DKIM signature");
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption server("server", "The POP3 or IMAP server.", "HOST");
  const QCommandLineOption port("port", "Its port.", "N");
  const QCommandLineOption user("user", "The mailbox user.", "NAME");
  const QCommandLineOption tls("tls", "none, stls or implicit.", "MODE");
  const QCommandLineOption dns("dns", "The DNS server for key records.", "HOST[:PORT]");
  const QCommandLineOption caFile("ca-file", "Trust the CA certificates of FILE.", "FILE");
  parser.addOptions({server, port, user, tls, dns, caFile});
  // Handles --help, --version and unknown options itself, and ends the program there.
  parser.process(app);

  qm::TqmFormSetup setup;
  setup.DesignFile = DesignFile();
  setup.StateFile =
      QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/dkimcheck-gui.ini";
  // Without --dns, Base keeps its default DNS server and port.
  if (parser.isSet(dns)) {
    const auto option = qm::ParseDnsServerOption(parser.value(dns).toStdString());
    if (!option) Fail("invalid DNS server '" + parser.value(dns) + "'");
    setup.Base.DnsServer = option->Host;
    setup.Base.DnsPort = option->Port;
  }
  // Empty when --ca-file is not given.
  setup.Base.CaFile = parser.value(caFile).toStdString();

  // The form is built first so that the start values it loads can be overridden by the options
  // below.
  qm::TForm1 form(setup);
  if (parser.isSet(server)) form.edtServer->setText(parser.value(server));
  if (parser.isSet(port)) form.edtPort->setText(parser.value(port));
  if (parser.isSet(user)) {
    // A password loaded for another user is dropped rather than kept for the user named on the
    // command line.
    if (form.edtUser->text() != parser.value(user)) form.edtPassword->clear();
    form.edtUser->setText(parser.value(user));
  }
  if (parser.isSet(tls)) {
    const auto choice = qm::TlsChoiceFromName(parser.value(tls).toStdString());
    if (!choice) Fail("invalid --tls '" + parser.value(tls) + "': use none, stls or implicit");
    // Selects the security entry whose item data is the choice's numeric value.
    form.cbSecurity->setCurrentIndex(form.cbSecurity->findData(static_cast<int>(*choice)));
  }
  form.show();
  return QApplication::exec();
}
