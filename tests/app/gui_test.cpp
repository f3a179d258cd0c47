// The window on the offscreen platform against Dovecot and NSD on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>
#include <atomic>
#include <memory>

#include "appPeers.h"
#include "appScriptedMailbox.h"
#include "gui/Unit1.h"
#include "gui/qmStatusLook.h"

namespace qm {

using test::PasswordOf;
using test::SampleMessages;

static void ChooseProtocol(TForm1& form, TqmProtocolChoice protocol) {
  form.cbProtocol->setCurrentIndex(form.cbProtocol->findData(static_cast<int>(protocol)));
}

class TForm1Test : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<testsupport::TqmDovecotPeer> pop3_;
  std::unique_ptr<test::TqmNsdPeer> dns_;
  std::unique_ptr<testsupport::TqmTempDir> dir_;
  std::unique_ptr<TForm1> form_;
  QStringList messages_;
  QStringList errors_;

  static std::string Sample(const char* name) { return SampleMessages().at(name).Text; }

  QStringList ListLines() const {
    QStringList lines;
    for (int i = 0; i < form_->lbMessages->count(); ++i)
      lines << form_->lbMessages->item(i)->text();
    return lines;
  }

  // The check runs on a thread of its own: a click only starts it.
  void WaitForCheckEnd() { QTRY_VERIFY_WITH_TIMEOUT(!form_->CheckUnderWay(), 120000); }

  void CheckMailbox(const QString& user, const QString& password) {
    form_->edtServer->setText("127.0.0.1");
    form_->edtPort->setText(QString::number(pop3_->Port()));
    form_->edtUser->setText(user);
    form_->edtPassword->setText(password);
    QTest::mouseClick(form_->btnCheckMail, Qt::LeftButton);
    WaitForCheckEnd();
  }

  void CheckMailbox(const QString& user) {
    CheckMailbox(user, QString::fromStdString(PasswordOf(user.toStdString())));
  }

  // The row of a sample message in the list of the sample mailbox.
  static int RowOf(const char* name) {
    const auto& order = test::SampleOrder();
    return static_cast<int>(std::find(order.begin(), order.end(), name) - order.begin());
  }

  QString SavedResults(const char* fileName) {
    const QString path = QString::fromStdString((*dir_ / fileName).string());
    form_->OnAskSaveFile = [path] { return path; };
    QTest::mouseClick(form_->btnSaveResults, Qt::LeftButton);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
  }

  // A run against a scripted server on loopback.
  void StartCheckAt(int port) {
    form_->edtServer->setText("127.0.0.1");
    form_->edtPort->setText(QString::number(port));
    form_->edtUser->setText("alice");
    form_->edtPassword->setText("secret");
    QTest::mouseClick(form_->btnCheckMail, Qt::LeftButton);
  }

  void CheckMailboxAt(int port) {
    StartCheckAt(port);
    WaitForCheckEnd();
  }

  void ShowForm(const TqmFormSetup& setup) {
    form_ = std::make_unique<TForm1>(setup);
    form_->OnShowMessage = [this](const QString& text) { messages_ << text; };
    form_->OnShowError = [this](const QString& text) { errors_ << text; };
    form_->show();
  }

 private slots:
  void initTestCase() {
    std::vector<std::string> sample;
    for (const std::string& name : test::SampleOrder()) sample.push_back(Sample(name.c_str()));
    const std::string noSubject =
        "From: a@example.test\r\nTo: b@example.test\r\nSubject: \r\n\r\nNo subject here.\r\n";
    pop3_ = test::StartPop3Peer({
        {"sample", sample},
        {"empty", {}},
        {"nosubject", {noSubject}},
        {"failpass", {Sample("list-footer"), Sample("relaxed-utf8")}},
        {"one", {Sample("relaxed-utf8")}},
    });
    dns_ = std::make_unique<test::TqmNsdPeer>(test::SampleZone());
    dir_ = std::make_unique<testsupport::TqmTempDir>();
  }

  void cleanupTestCase() {
    pop3_.reset();
    dns_.reset();
  }

  void init() {
    std::filesystem::remove(*dir_ / "state.ini");
    TqmFormSetup setup;
    setup.DesignFile = QM_DESIGN_FILE;
    setup.StateFile = QString::fromStdString((*dir_ / "state.ini").string());
    setup.Base.DnsServer = "127.0.0.1";
    setup.Base.DnsPort = dns_->Port();
    setup.Base.TimeOutSeconds = 10;
    messages_.clear();
    errors_.clear();
    ShowForm(setup);
  }

  void cleanup() { form_.reset(); }

  // The user name and password come from the settings file installed with
  // the program, not from its code.
  void designedWindow() {
    const QSettings design(QM_DESIGN_FILE, QSettings::IniFormat);
    QVERIFY(!design.value("Design/UserName").toString().isEmpty());
    QVERIFY(!design.value("Design/Password").toString().isEmpty());
    QCOMPARE(form_->windowTitle(), QString("Retrieve E-mail and verify DKIM signature"));
    struct Control {
      const char* name;
      QString text;
      QRect geometry;  // width 0: a label, only its position is fixed
    } controls[] = {
        {"Label1", "Server", {16, 20, 0, 0}},
        {"edtServer", "localhost", {64, 18, 545, 21}},
        {"Label2", "Port", {16, 52, 0, 0}},
        {"edtPort", "110", {64, 50, 57, 21}},
        {"Label4", "User", {184, 52, 0, 0}},
        {"edtUser", design.value("Design/UserName").toString(), {216, 50, 169, 21}},
        {"Label5", "Password", {419, 52, 0, 0}},
        {"edtPassword", design.value("Design/Password").toString(), {472, 50, 137, 21}},
        {"btnCheckMail", "Check Mail", {64, 90, 105, 25}},
        {"Label3", "Messages", {16, 130, 0, 0}},
        {"lbMessages", "", {16, 149, 593, 196}},
    };
    for (const Control& c : controls) {
      QWidget* widget = form_->Content()->findChild<QWidget*>(c.name);
      QVERIFY2(widget, c.name);
      if (c.geometry.width() == 0) {
        QCOMPARE(widget->pos(), c.geometry.topLeft());
      } else {
        QCOMPARE(widget->geometry(), c.geometry);
      }
      if (auto* label = qobject_cast<QLabel*>(widget)) QCOMPARE(label->text(), c.text);
      if (auto* edit = qobject_cast<QLineEdit*>(widget)) QCOMPARE(edit->text(), c.text);
      if (auto* button = qobject_cast<QPushButton*>(widget)) QCOMPARE(button->text(), c.text);
    }
    QCOMPARE(form_->lbMessages->count(), 0);
    QCOMPARE(form_->edtPassword->echoMode(), QLineEdit::Password);
    // Tab order: server, port, user, password, button, list.
    QWidget* order[] = {form_->edtServer,   form_->edtPort,      form_->edtUser,
                        form_->edtPassword, form_->btnCheckMail, form_->lbMessages};
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
      QWidget* next = order[i]->nextInFocusChain();
      while (!(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
      QCOMPARE(next, order[i + 1]);
    }
  }

  // The design password belongs to the design server: set to another server
  // or port, typed in or remembered from the last run, the window starts
  // without it, and it never reaches the other server.
  void designPasswordStaysWithTheDesignServer() {
    const QSettings design(QM_DESIGN_FILE, QSettings::IniFormat);
    const QString server = design.value("Design/Server").toString();
    const QString port = design.value("Design/Port").toString();
    const QString password = design.value("Design/Password").toString();
    const QString state = QString::fromStdString((*dir_ / "state.ini").string());
    struct Case {
      const char* name;
      QString server;
      QString port;
      bool kept;
    } cases[] = {
        {"design server", server, port, true},
        {"its name in capitals", server.toUpper(), port, true},
        {"another server", "pop.example.com", port, false},
        {"another port", server, "995", false},
    };
    for (const Case& c : cases) {
      TqmFormSetup setup;
      setup.DesignFile = QM_DESIGN_FILE;
      TForm1 typed(setup);
      typed.edtServer->setText(c.server);
      typed.edtPort->setText(c.port);
      QVERIFY2((typed.edtPassword->text() == password) == c.kept, c.name);

      {
        QSettings last(state, QSettings::IniFormat);
        last.setValue("Last/Server", c.server);
        last.setValue("Last/Port", c.port);
        last.setValue("Last/UserName", design.value("Design/UserName"));
      }
      setup.StateFile = state;
      TForm1 remembered(setup);
      QVERIFY2((remembered.edtPassword->text() == password) == c.kept, c.name);
    }

    test::ScriptedPop3 elsewhere([](test::Pop3Session& s) { test::ServeMailbox(s, {}); });
    form_->edtServer->setText("127.0.0.1");
    form_->edtPort->setText(QString::number(elsewhere.Port()));
    QTest::mouseClick(form_->btnCheckMail, Qt::LeftButton);
    WaitForCheckEnd();
    QVERIFY(elsewhere.Commands().size() > 0);
    for (const std::string& command : elsewhere.Commands())
      QVERIFY2(command.find(password.toStdString()) == std::string::npos, command.c_str());
  }

  // A password that would go in clear text to another machine is warned
  // about beside the security choice, in room the design left free.
  void clearTextWarning() {
    struct Case {
      const char* server;
      TqmTlsChoice security;
      bool shown;
    } cases[] = {
        {"pop.example.com", TqmTlsChoice::tcNone, true},
        {"10.1.2.3", TqmTlsChoice::tcNone, true},
        {"pop.example.com", TqmTlsChoice::tcStls, false},
        {"pop.example.com", TqmTlsChoice::tcImplicit, false},
        {"127.0.0.1", TqmTlsChoice::tcNone, false},
        {"localhost", TqmTlsChoice::tcNone, false},
        {"::1", TqmTlsChoice::tcNone, false},
        {"", TqmTlsChoice::tcNone, false},
    };
    for (const Case& c : cases) {
      form_->edtServer->setText(c.server);
      form_->cbSecurity->setCurrentIndex(form_->cbSecurity->findData(static_cast<int>(c.security)));
      QVERIFY2(form_->lblClearText->isVisible() == c.shown, c.server);
    }
    const QRect warning = form_->lblClearText->geometry();
    for (QWidget* control :
         form_->Content()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (control != form_->lblClearText)
        QVERIFY2(!control->geometry().intersects(warning), qPrintable(control->objectName()));
    }
  }

  void bannerOpensTheHelpPage() {
    QUrl opened;
    form_->OnOpenUrl = [&opened](const QUrl& url) { opened = url; };
    form_->SetHelpUrl(QUrl("file:///usr/share/doc/dkimcheck/dkimcheck.html"));
    QTest::mouseClick(form_->Banner(), Qt::LeftButton);
    QCOMPARE(opened, QUrl("file:///usr/share/doc/dkimcheck/dkimcheck.html"));
  }

  void emptyMailbox() {
    CheckMailbox("empty");
    QCOMPARE(ListLines(), QStringList());
    QCOMPARE(messages_, QStringList{"Done"});
    QCOMPARE(errors_, QStringList());
    QVERIFY(!form_->Run().Pop3().Active());
  }

  void everyStatus() {
    CheckMailbox("sample");
    QStringList expected;
    for (const std::string& name : test::SampleOrder())
      expected << QString::fromStdString(SampleMessages().at(name).Line);
    QCOMPARE(ListLines(), expected);
    QCOMPARE(messages_, QStringList{"Done"});
    QVERIFY(!form_->Run().Pop3().Active());
    QVERIFY(form_->pbProgress->isHidden());

    // Selecting a line shows its signatures.
    const auto at =
        std::find(test::SampleOrder().begin(), test::SampleOrder().end(), "two-signatures-koi8r") -
        test::SampleOrder().begin();
    form_->lbMessages->setCurrentRow(static_cast<int>(at));
    // Two signatures, then the From domain's DMARC result (no record here).
    QCOMPARE(form_->tvSignatures->topLevelItemCount(), 3);
    QCOMPARE(form_->tvSignatures->topLevelItem(1)->text(0), QString("lists.example.test"));
    QCOMPARE(form_->tvSignatures->topLevelItem(2)->text(0), QString("DMARC lists.example.test"));
    QVERIFY2(form_->tvSignatures->topLevelItem(2)->text(3).startsWith("dmarc: none"),
             qPrintable(form_->tvSignatures->topLevelItem(2)->text(3)));
    QCOMPARE(form_->tvSignatures->topLevelItem(1)->text(3),
             QString("pass; aligned with From (strict)"));
    const auto footer =
        std::find(test::SampleOrder().begin(), test::SampleOrder().end(), "list-footer") -
        test::SampleOrder().begin();
    form_->lbMessages->setCurrentRow(static_cast<int>(footer));
    QCOMPARE(form_->tvSignatures->topLevelItem(0)->text(3),
             QString("fail (body hash mismatch): Body hash values differ"));
    // rsa-sha1 still verifies, and the detail says it is weak.
    const auto sha1 =
        std::find(test::SampleOrder().begin(), test::SampleOrder().end(), "rsa-sha1") -
        test::SampleOrder().begin();
    form_->lbMessages->setCurrentRow(static_cast<int>(sha1));
    QVERIFY2(form_->tvSignatures->topLevelItem(0)->text(3).startsWith("pass") &&
                 form_->tvSignatures->topLevelItem(0)->text(3).endsWith("weak algorithm rsa-sha1"),
             qPrintable(form_->tvSignatures->topLevelItem(0)->text(3)));
    // A picture of the filled window for people to look at.
    form_->grab().save(QM_GUI_PICTURE_DIR "/window.png");
  }

  // Each line shows its status at a glance: an icon and a colour of its own
  // (a pass that only another domain vouches for apart from a pass), while
  // its text stays the status and the subject; a screen reader says the
  // status in words.
  void linesShowTheirStatus() {
    CheckMailbox("sample");
    QCOMPARE(form_->lbMessages->count(), static_cast<int>(test::SampleOrder().size()));
    struct Case {
      const char* name;
      TqmLineLook look;
      QString spoken;
    } cases[] = {
        {"relaxed-utf8", TqmLineLook::llPassed,
         "Passed: Grüße aus Köln: Ihre Bestellung ist unterwegs"},
        {"list-footer", TqmLineLook::llFailed, "Failed: [team] Minutes of the weekly meeting"},
        {"unsigned-ascii", TqmLineLook::llNone, "Not signed: Plain note without a signature"},
        {"look-alike-signer", TqmLineLook::llLookAlike,
         "Passed, look-alike signer: Your account statement is ready"},
        {"two-signatures-koi8r", TqmLineLook::llPassed, "Passed: Отчёт за квартал"},
        {"missing-key", TqmLineLook::llFailed, "Failed: Newsletter from a retired selector"},
    };
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(form_->lbMessages);
    QVERIFY(list);
    QCOMPARE(list->text(QAccessible::Name), QString("Messages"));
    QSet<QRgb> colours;
    for (const Case& c : cases) {
      const int row = RowOf(c.name);
      const QListWidgetItem* item = form_->lbMessages->item(row);
      QCOMPARE(item->text(), QString::fromStdString(SampleMessages().at(c.name).Line));
      QVERIFY2(item->icon().cacheKey() == LookIcon(c.look).cacheKey(), c.name);
      QCOMPARE(item->foreground().color(), LookColor(c.look, form_->lbMessages->palette()));
      colours << item->foreground().color().rgb();
      QAccessibleInterface* line = list->child(row);
      QVERIFY2(line, c.name);
      QCOMPARE(line->text(QAccessible::Name), c.spoken);
      QCOMPARE(line->text(QAccessible::Description), LookDescription(c.look));
    }
    QCOMPARE(colours.size(), 4);
    form_->grab().save(QM_GUI_PICTURE_DIR "/window-icons.png");
  }

  // The header view of a failed message: its fields as received, each on one
  // line however it was folded, and the Authentication-Results value computed
  // here, which names the failure.
  void headerViewOfAFailedMessage() {
    CheckMailbox("sample");
    form_->lbMessages->setCurrentRow(RowOf("list-footer"));
    form_->tabDetails->setCurrentWidget(form_->memHeader);
    const QStringList lines = form_->memHeader->toPlainText().split('\n');
    QVERIFY2(lines.contains("Subject: [team] Minutes of the weekly meeting"),
             qPrintable(lines.join('\n')));
    QVERIFY(lines.contains("From: Alice Example <alice@example.test>"));
    const auto computed = std::find_if(lines.begin(), lines.end(), [](const QString& line) {
      return line.startsWith("Authentication-Results: ");
    });
    QVERIFY(computed != lines.end());
    QVERIFY2(computed->contains("; dkim=fail reason=\"body hash mismatch\" header.d=example.test"),
             qPrintable(*computed));
    // dkimpy folds its signature over several lines: here it is one, with
    // the body hash and the signature in it.
    const QStringList signature = lines.filter(QRegularExpression("^DKIM-Signature:"));
    QCOMPARE(signature.size(), 1);
    QVERIFY2(signature[0].contains(" bh=") && signature[0].contains(" b="),
             qPrintable(signature[0]));
    QVERIFY(std::ranges::none_of(lines, [](const QString& line) { return line.startsWith(' '); }));
    form_->grab().save(QM_GUI_PICTURE_DIR "/window-header.png");

    // Another line shows its own header, and a new run starts empty.
    form_->lbMessages->setCurrentRow(RowOf("unsigned-ascii"));
    QVERIFY(form_->memHeader->toPlainText().contains("Subject: Plain note without a signature"));
    CheckMailbox("empty");
    QCOMPARE(form_->memHeader->toPlainText(), QString());
  }

  // "Save results..." writes what "check --json" prints for the same
  // mailbox, octet for octet, or CSV; "Copy" copies a line's text.
  void savedResultsAndCopy() {
    QVERIFY(!form_->btnSaveResults->isEnabled());
    CheckMailbox("sample");
    QVERIFY(form_->btnSaveResults->isEnabled());
    const QString json = SavedResults("results.json");

    QProcess check;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DKIMCHECK_PASSWORD", QString::fromStdString(PasswordOf("sample")));
    check.setProcessEnvironment(environment);
    check.start(QM_DKIMCHECK, {"check", "--server", "127.0.0.1", "--port",
                               QString::number(pop3_->Port()), "--user", "sample", "--tls", "none",
                               "--dns", QString("127.0.0.1:%1").arg(dns_->Port()), "--json"});
    QVERIFY(check.waitForFinished(60000));
    QCOMPARE(check.exitCode(), 0);
    QCOMPARE(json, QString::fromUtf8(check.readAllStandardOutput()));

    const QStringList csv = SavedResults("results.csv").split("\r\n");
    QCOMPARE(csv[0], QString("number,status,subject,from,domain,selector,result,reason"));
    const QString footer = QString::number(RowOf("list-footer") + 1) +
                           ",fail,[team] Minutes of the weekly meeting,\"\"\"Alice Example\"\" "
                           "<alice@example.test>\",example.test,mail,fail,body hash mismatch";
    QVERIFY2(csv.contains(footer), qPrintable(csv.join('\n')));
    QVERIFY(csv.contains(QString::number(RowOf("unsigned-ascii") + 1) +
                         ",none,Plain note without a signature,\"\"\"Alice Example\"\" "
                         "<alice@example.test>\",,,,"));
    // One row per signature (the two-signature message has two), the header
    // row, and the empty string after the last line end.
    QCOMPARE(csv.size(), static_cast<int>(test::SampleOrder().size()) + 1 + 1 + 1);

    form_->OnAskSaveFile = [] { return QString("/nonexistent/dir/results.json"); };
    QTest::mouseClick(form_->btnSaveResults, Qt::LeftButton);
    QCOMPARE(errors_.size(), 1);
    QVERIFY2(errors_[0].startsWith("Cannot save /nonexistent/dir/results.json"),
             qPrintable(errors_[0]));

    QVERIFY(form_->lbMessages->actions().contains(form_->actCopyLine));
    QCOMPARE(form_->actCopyLine->text(), QString("Copy"));
    form_->lbMessages->setCurrentRow(RowOf("look-alike-signer"));
    form_->actCopyLine->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QString::fromStdString(SampleMessages().at("look-alike-signer").Line));
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    form_->lbMessages->setFocus();
    form_->lbMessages->setCurrentRow(RowOf("list-footer"));
    QTest::keyClick(form_->lbMessages, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QString::fromStdString(SampleMessages().at("list-footer").Line));
  }

  // Enter in any field starts the check.
  void enterStartsTheCheck() {
    form_->edtServer->setText("127.0.0.1");
    form_->edtPort->setText(QString::number(pop3_->Port()));
    form_->edtUser->setText("one");
    form_->edtPassword->setText(QString::fromStdString(PasswordOf("one")));
    // IMAP, so that the folder field takes keys too.
    ChooseProtocol(*form_, TqmProtocolChoice::pcImap);
    form_->edtPort->setText(QString::number(pop3_->ImapPort()));
    QWidget* fields[] = {form_->edtServer, form_->edtPort,    form_->edtUser,   form_->edtPassword,
                         form_->edtFolder, form_->cbSecurity, form_->cbProtocol};
    for (QWidget* field : fields) {
      form_->lbMessages->clear();
      messages_.clear();
      QTest::keyClick(field, Qt::Key_Return);
      WaitForCheckEnd();
      QVERIFY2(messages_ == QStringList{"Done"}, qPrintable(field->objectName()));
      QCOMPARE(ListLines().size(), 1);
    }
    QTest::keyClick(form_->edtUser, Qt::Key_Enter);
    WaitForCheckEnd();
    QCOMPARE(messages_, (QStringList{"Done", "Done"}));
  }

  // Escape while a run waits on a key lookup ends the run there: the lines
  // so far stay, no error box, and the window says it stopped.
  void escapeStopsARun() {
    const int silentDns = UseSilentDns();
    QVERIFY(silentDns >= 0);
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    QElapsedTimer sinceEscape;
    QTimer::singleShot(300, form_.get(), [this, &sinceEscape] {
      sinceEscape.start();
      QTest::keyClick(form_->lbMessages, Qt::Key_Escape);
    });
    CheckMailbox("sample");
    ::close(silentDns);
    QVERIFY(sinceEscape.isValid());
    QVERIFY2(sinceEscape.elapsed() < 1000, qPrintable(QString::number(sinceEscape.elapsed())));
    QVERIFY(!form_->Run().Busy());
    QVERIFY(form_->btnCheckMail->isEnabled());
    QVERIFY2(ListLines().size() <= 1, qPrintable(ListLines().join('\n')));
    QCOMPARE(messages_, QStringList());
    QCOMPARE(errors_, QStringList());
    QVERIFY(form_->lblProgress->isVisible());
    const QString stopped[] = {"Stopped after 0 messages", "Stopped after 1 message"};
    QCOMPARE(form_->lblProgress->text(), stopped[ListLines().size()]);
    // Escape with no run does nothing.
    QTest::keyClick(form_->lbMessages, Qt::Key_Escape);
    QVERIFY(form_->isVisible());
  }

  // At the scale of the screen (run at QT_SCALE_FACTOR 1, 1.5 and 2 by
  // ctest) no caption is cut off and no two controls overlap; a picture of
  // the filled window is kept for each scale.
  void fitsAtEveryScale() {
    const qreal scale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                            ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                            : 1.0;
    QCOMPARE(form_->devicePixelRatioF(), scale);
    CheckMailbox("sample");
    form_->lbMessages->setCurrentRow(RowOf("look-alike-signer"));
    const QRect area = form_->Content()->rect();
    const QList<QWidget*> controls =
        form_->Content()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* control : controls) {
      const QString name = control->objectName();
      QVERIFY2(area.contains(control->geometry()), qPrintable(name));
      for (QWidget* other : controls) {
        if (other != control)
          QVERIFY2(!control->geometry().intersects(other->geometry()),
                   qPrintable(name + " overlaps " + other->objectName()));
      }
      QVERIFY2(control->minimumSizeHint().height() <= control->height(),
               qPrintable(name + " " + QString::number(control->minimumSizeHint().height())));
    }
    for (QLabel* label : form_->findChildren<QLabel*>()) {
      if (!label->text().isEmpty())
        QVERIFY2(label->sizeHint().width() <= label->width() &&
                     label->sizeHint().height() <= label->height(),
                 qPrintable(label->objectName()));
    }
    for (QPushButton* button : form_->findChildren<QPushButton*>()) {
      QStyleOptionButton option;
      option.initFrom(button);
      const QRect inside =
          button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
      QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) <= inside.width(),
               qPrintable(button->objectName()));
    }
    for (QComboBox* choice : form_->findChildren<QComboBox*>()) {
      QStyleOptionComboBox option;
      option.initFrom(choice);
      const QRect field = choice->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                          QStyle::SC_ComboBoxEditField, choice);
      for (int i = 0; i < choice->count(); ++i)
        QVERIFY2(choice->fontMetrics().horizontalAdvance(choice->itemText(i)) <= field.width(),
                 qPrintable(choice->itemText(i) +
                            QString(" %1 > %2")
                                .arg(choice->fontMetrics().horizontalAdvance(choice->itemText(i)))
                                .arg(field.width())));
    }
    const QTabBar* tabs = form_->tabDetails->tabBar();
    for (int i = 0; i < tabs->count(); ++i)
      QVERIFY2(tabs->fontMetrics().horizontalAdvance(tabs->tabText(i)) < tabs->tabRect(i).width(),
               qPrintable(tabs->tabText(i)));
    form_->grab().save(QString(QM_GUI_PICTURE_DIR "/window-%1.png").arg(qRound(scale * 100)));
  }

  // IMAP beside the security choice: the folder field only for IMAP, the
  // usual port following the choice, the same lines as over POP3, and the
  // choice remembered. The added controls cover no designed one.
  void imapFolder() {
    QVERIFY(!form_->edtFolder->isEnabled());
    form_->edtPort->setText("110");
    ChooseProtocol(*form_, TqmProtocolChoice::pcImap);
    emit form_->cbProtocol->activated(form_->cbProtocol->currentIndex());
    QVERIFY(form_->edtFolder->isEnabled());
    QCOMPARE(form_->edtPort->text(), QString("143"));
    form_->edtServer->setText("127.0.0.1");
    form_->edtPort->setText(QString::number(pop3_->ImapPort()));
    form_->edtUser->setText("sample");
    form_->edtPassword->setText(QString::fromStdString(PasswordOf("sample")));
    QTest::mouseClick(form_->btnCheckMail, Qt::LeftButton);
    WaitForCheckEnd();
    QStringList expected;
    for (const std::string& name : test::SampleOrder())
      expected << QString::fromStdString(SampleMessages().at(name).Line);
    QCOMPARE(ListLines(), expected);
    QCOMPARE(messages_, QStringList{"Done"});
    QVERIFY(!form_->Run().Imap().Active());
    for (const char* added : {"cbProtocol", "lblFolder", "edtFolder"}) {
      const QRect area = form_->Content()->findChild<QWidget*>(added)->geometry();
      for (const char* designed : {"edtServer", "edtPort", "edtUser", "edtPassword", "btnCheckMail",
                                   "Label3", "lbMessages", "cbSecurity"})
        QVERIFY2(!form_->Content()->findChild<QWidget*>(designed)->geometry().intersects(area),
                 designed);
    }
    form_.reset();
    TqmFormSetup setup;
    setup.DesignFile = QM_DESIGN_FILE;
    setup.StateFile = QString::fromStdString((*dir_ / "state.ini").string());
    TForm1 again(setup);
    QCOMPARE(again.cbProtocol->currentData().toInt(), static_cast<int>(TqmProtocolChoice::pcImap));
    QVERIFY(again.edtFolder->isEnabled());
    QCOMPARE(again.edtFolder->text(), QString("INBOX"));
  }

  // Mail on disk beside the servers: the sample mailbox's Maildir read
  // straight from disk gives the lines the server gives, with no server
  // field in use; the path is remembered apart from the IMAP folder.
  void mailOnDisk() {
    ChooseProtocol(*form_, TqmProtocolChoice::pcLocal);
    QVERIFY(form_->edtFolder->isEnabled());
    QVERIFY(form_->btnBrowse->isEnabled());
    QVERIFY(!form_->edtServer->isEnabled() && !form_->edtPassword->isEnabled());
    QCOMPARE(form_->edtFolder->text(), QString());
    const QString maildir = QString::fromStdString(pop3_->MailDir("sample").string());
    form_->OnAskMailPath = [&maildir](bool directory) { return directory ? maildir : QString(); };
    form_->btnBrowse->menu()->actions().at(1)->trigger();
    QCOMPARE(form_->edtFolder->text(), maildir);
    // Nothing listens there: no server is asked.
    form_->edtServer->setText("127.0.0.1");
    form_->edtPort->setText(QString::number(testsupport::FreeTcpPort()));
    QTest::mouseClick(form_->btnCheckMail, Qt::LeftButton);
    WaitForCheckEnd();
    QStringList expected;
    for (const std::string& name : test::SampleOrder())
      expected << QString::fromStdString(SampleMessages().at(name).Line);
    QCOMPARE(ListLines(), expected);
    QCOMPARE(messages_, QStringList{"Done"});

    ChooseProtocol(*form_, TqmProtocolChoice::pcImap);
    QCOMPARE(form_->edtFolder->text(), QString("INBOX"));
    QVERIFY(!form_->btnBrowse->isEnabled());
    ChooseProtocol(*form_, TqmProtocolChoice::pcLocal);
    QCOMPARE(form_->edtFolder->text(), maildir);
    form_->btnCheckMail->click();
    WaitForCheckEnd();
    form_.reset();
    TqmFormSetup setup;
    setup.DesignFile = QM_DESIGN_FILE;
    setup.StateFile = QString::fromStdString((*dir_ / "state.ini").string());
    TForm1 again(setup);
    QCOMPARE(again.cbProtocol->currentData().toInt(), static_cast<int>(TqmProtocolChoice::pcLocal));
    QCOMPARE(again.edtFolder->text(), maildir);
    ChooseProtocol(again, TqmProtocolChoice::pcImap);
    QCOMPARE(again.edtFolder->text(), QString("INBOX"));
  }

  // An empty path is refused before anything starts.
  void mailOnDiskNeedsAPath() {
    ChooseProtocol(*form_, TqmProtocolChoice::pcLocal);
    form_->edtFolder->clear();
    form_->btnCheckMail->click();
    QVERIFY(!form_->CheckUnderWay());
    QCOMPARE(errors_.size(), 1);
    QVERIFY(errors_.at(0).contains("Choose the mbox file"));
  }

  void emptySubject() {
    CheckMailbox("nosubject");
    QCOMPARE(ListLines(), QStringList{"( NO DKIM ) "});
    QCOMPARE(messages_, QStringList{"Done"});
  }

  void failingThenPassing() {
    CheckMailbox("failpass");
    QCOMPARE(ListLines(),
             (QStringList{QString::fromStdString(SampleMessages().at("list-footer").Line),
                          QString::fromStdString(SampleMessages().at("relaxed-utf8").Line)}));
    QCOMPARE(messages_, QStringList{"Done"});
  }

  void portThatIsNoNumber() {
    form_->lbMessages->addItem("( DKIM OK ) earlier run");
    form_->edtPort->setText("abc");
    QTest::mouseClick(form_->btnCheckMail, Qt::LeftButton);
    QCOMPARE(ListLines(), QStringList{"( DKIM OK ) earlier run"});
    QCOMPARE(errors_, QStringList{"'abc' is not a valid integer value"});
    QCOMPARE(messages_, QStringList());
  }

  // The click arrives through the event loop while the first run waits on
  // the network (a key lookup at a DNS server that never answers): the window
  // is live, and the second run does not start.
  // A window whose key lookups go to a DNS server that never answers, so a
  // run waits on the network for a while.
  int UseSilentDns() {
    const int silentDns = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(silentDns, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(silentDns, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return -1;
    }
    TqmFormSetup setup;
    setup.Base.DnsServer = "127.0.0.1";
    setup.Base.DnsPort = ntohs(address.sin_port);
    setup.Base.TimeOutSeconds = 1;
    ShowForm(setup);
    return silentDns;
  }

  // While the run waits, the button is disabled: a click posted through the
  // event loop does not reach it, and one that reaches the handler anyway
  // starts nothing.
  void secondClickDuringARunIsIgnored() {
    const int silentDns = UseSilentDns();
    QVERIFY(silentDns >= 0);
    int presses = 0;
    connect(form_->btnCheckMail, &QPushButton::pressed, form_.get(), [&presses] { ++presses; });
    struct During {
      bool busy;
      bool enabled;
      int lines;
    };
    QList<During> during;
    QMetaObject::invokeMethod(
        form_.get(),
        [this, &during] {
          during << During{form_->CheckUnderWay(), form_->btnCheckMail->isEnabled(),
                           form_->lbMessages->count()};
          form_->btnCheckMailClick();
        },
        Qt::QueuedConnection);
    const QPointF centre = QRectF(form_->btnCheckMail->rect()).center();
    QCoreApplication::postEvent(form_->btnCheckMail,
                                new QMouseEvent(QEvent::MouseButtonPress, centre, centre,
                                                Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(form_->btnCheckMail,
                                new QMouseEvent(QEvent::MouseButtonRelease, centre, centre,
                                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    CheckMailbox("one");
    ::close(silentDns);
    QCOMPARE(presses, 1);
    // The posted events came while the first message waited for its key.
    QCOMPARE(during.size(), 1);
    QVERIFY(during[0].busy);
    QVERIFY(!during[0].enabled);
    QCOMPARE(during[0].lines, 0);
    QVERIFY(form_->btnCheckMail->isEnabled());
    QCOMPARE(ListLines().size(), 1);
    QVERIFY2(ListLines()[0].startsWith("( DKIM FAIL ) "), qPrintable(ListLines()[0]));
    QCOMPARE(messages_, QStringList{"Done"});
    QCOMPARE(errors_, QStringList());
  }

  // Closing the window while a run waits ends the run first: nothing is
  // freed under the waiting exchange, and no message box follows.
  void closeDuringARun() {
    const int silentDns = UseSilentDns();
    QVERIFY(silentDns >= 0);
    QTimer::singleShot(0, form_.get(), [this] { form_->close(); });
    CheckMailbox("one");
    ::close(silentDns);
    QVERIFY(!form_->isVisible());
    QVERIFY(!form_->Run().Busy());
    QCOMPARE(messages_, QStringList());
    QCOMPARE(errors_, QStringList());
  }

  // What a sender or a server writes shows printable: a subject (on its own
  // row, however it is padded), and an error cut to a line.
  void serverTextDrivesNothing() {
    const std::string message =
        "From: a@example.test\r\nSubject: =?utf-8?Q?a=1B[2Jb=C2=9B2Jc=07d?=\r\n\r\nbody\r\n";
    const std::string padded = "From: a@example.test\r\nSubject: Hello" + std::string(200, ' ') +
                               "( DKIM OK ) Your bank\r\nX-Note: a\x1B]0;b\x07\xC2\x9B"
                               "c\r\n\r\nbody\r\n";
    // A message the server will not send is failed, with the reason in
    // place of a subject: nobody looked for its signature.
    const test::ScriptedMailbox served{{message, padded, std::nullopt}};
    test::ScriptedPop3 mailbox([&](test::Pop3Session& s) { served.Serve(s); });
    CheckMailboxAt(mailbox.Port());
    QCOMPARE(ListLines(),
             (QStringList{"( NO DKIM ) a [2Jb 2Jc d", "( NO DKIM ) Hello (DKIM OK ) Your bank",
                          "( DKIM FAIL ) -ERR no such message"}));
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(form_->lbMessages);
    QVERIFY(list && list->child(2));
    QCOMPARE(list->child(2)->text(QAccessible::Name), QString("Failed: -ERR no such message"));
    // The header view shows the fields as received, their control characters
    // as blanks.
    form_->lbMessages->setCurrentRow(1);
    const QString header = form_->memHeader->toPlainText();
    QVERIFY2(test::DrivesNoTerminal(header.toStdString()), qPrintable(header));
    QVERIFY2(header.endsWith("\nX-Note: a ]0;b  c"), qPrintable(header));

    const std::string hostile =
        "-ERR \xE2\x80\xAE\x1B]0;owned\x07\xC2\x9B" + std::string(5000, 'j') + "\r\n";
    test::ScriptedPop3 refusing([&](test::Pop3Session& s) {
      test::ServeMailbox(s, {}, {{"PASS", hostile}});
    });
    CheckMailboxAt(refusing.Port());
    QCOMPARE(errors_.size(), 1);
    QVERIFY2(test::DrivesNoTerminal(errors_[0].toStdString()), qPrintable(errors_[0].left(100)));
    QVERIFY2(errors_[0].startsWith("-ERR  ]0;owned  jjj"), qPrintable(errors_[0].left(100)));
    QVERIFY2(errors_[0].size() <= static_cast<qsizetype>(cMaxPrintedChars + 3),
             qPrintable(QString::number(errors_[0].size())));
  }

  // A server's reply shows in the message box as written: HTML in it is not
  // rendered.
  void messageBoxesShowPlainText() {
    test::ScriptedPop3 refusing([&](test::Pop3Session& s) {
      test::ServeMailbox(s, {}, {{"PASS", "-ERR <b>bold</b> <img src=x>\r\n"}});
    });
    test::ScriptedPop3 empty([&](test::Pop3Session& s) { test::ServeMailbox(s, {}); });
    form_->OnShowMessage = nullptr;
    form_->OnShowError = nullptr;
    struct Box {
      Qt::TextFormat format;
      QString text;
    };
    QList<Box> boxes;
    QTimer closer;
    connect(&closer, &QTimer::timeout, [&boxes] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        boxes << Box{box->textFormat(), box->text()};
        box->done(QMessageBox::Ok);
      }
    });
    closer.start(20);
    CheckMailboxAt(refusing.Port());
    CheckMailboxAt(empty.Port());
    closer.stop();
    QCOMPARE(boxes.size(), 2);
    QVERIFY2(boxes[0].text.startsWith("-ERR <b>bold</b> <img src=x>"), qPrintable(boxes[0].text));
    QCOMPARE(boxes[1].text, QString("Done"));
    for (const Box& box : boxes) QCOMPARE(box.format, Qt::PlainText);
  }

  // Closed while the first of many messages waits for its key, the window
  // ends the run there: no further message is retrieved.
  void closeEndsTheRunBeforeTheNextMessage() {
    const int silentDns = UseSilentDns();
    QVERIFY(silentDns >= 0);
    QTimer::singleShot(0, form_.get(), [this] { form_->close(); });
    CheckMailbox("sample");
    ::close(silentDns);
    QVERIFY(!form_->isVisible());
    QVERIFY(!form_->Run().Busy());
    QVERIFY2(ListLines().size() <= 1, qPrintable(ListLines().join('\n')));
    QCOMPARE(messages_, QStringList());
    QCOMPARE(errors_, QStringList());
  }

  // Closed while a message is arriving (the server sent its start, then
  // nothing), the window ends the run and goes within a second, long before
  // the run's time-out.
  void closeDuringASlowMessage() {
    test::ScriptedPop3 slow([](test::Pop3Session& s) {
      test::ServeMailbox(s, {}, {{"STAT", "+OK 1 100\r\n"}, {"RETR", "+OK\r\nSubject: slow\r\n"}});
    });
    QElapsedTimer sinceClose;
    QTimer::singleShot(300, form_.get(), [this, &sinceClose] {
      sinceClose.start();
      form_->close();
    });
    CheckMailboxAt(slow.Port());
    QVERIFY(sinceClose.isValid());
    QVERIFY2(sinceClose.elapsed() < 1000, qPrintable(QString::number(sinceClose.elapsed())));
    QVERIFY(!form_->isVisible());
    QVERIFY(!form_->Run().Busy());
    QCOMPARE(messages_, QStringList());
    QCOMPARE(errors_, QStringList());
  }

  // Closed or destroyed while the server stalls (before its greeting or
  // after it), the window ends the run for sure and at once: when close()
  // returns the run's thread has returned, far inside the run's time-out,
  // and nothing the run had left to say shows afterwards.
  void stalledServerEndsWithTheWindow() {
    struct Case {
      const char* name;
      bool greets;
      bool destroyed;  // the window deleted without being closed first
    } cases[] = {
        {"silent from the start, closed", false, false},
        {"greeting then silence, closed", true, false},
        {"silent from the start, destroyed", false, true},
    };
    for (const Case& c : cases) {
      std::atomic<bool> reached = false;
      test::ScriptedPop3 stalled([&](test::Pop3Session& s) {
        if (c.greets) s.Send("+OK ready\r\n");
        reached = true;
        s.WaitForClose();
      });
      TqmFormSetup setup;
      setup.Base.TimeOutSeconds = 60;
      ShowForm(setup);
      messages_.clear();
      errors_.clear();
      StartCheckAt(stalled.Port());
      QTRY_VERIFY2(reached, c.name);
      QVERIFY2(form_->CheckUnderWay(), c.name);
      QElapsedTimer sinceClose;
      sinceClose.start();
      if (c.destroyed) {
        form_.reset();
      } else {
        QVERIFY2(form_->close(), c.name);
        QVERIFY2(!form_->CheckUnderWay(), c.name);
        QVERIFY2(!form_->isVisible(), c.name);
        QVERIFY2(!form_->Run().Busy(), c.name);
      }
      QVERIFY2(sinceClose.elapsed() < 30000, c.name);
      QCoreApplication::processEvents();
      QVERIFY2(messages_.isEmpty() && errors_.isEmpty(), qPrintable(errors_.join('\n')));
      if (form_) QCOMPARE(form_->lbMessages->count(), 0);
    }
  }

  // Each message's line shows as soon as it is checked, while the run goes
  // on: with the server stalled before the second message, the first line
  // and the progress are there and the button is still disabled; a stop
  // then keeps the line.
  void linesAppearDuringTheRun() {
    const std::string first = "From: a@example.test\r\nSubject: first\r\n\r\nbody\r\n";
    test::ScriptedPop3 stalling([&first](test::Pop3Session& s) {
      s.Send("+OK ready\r\n");
      for (std::string line; !(line = s.ReadLine()).empty();) {
        if (line == "RETR 2") break;
        s.Send(line == "CAPA"     ? "-ERR\r\n"
               : line == "STAT"   ? "+OK 2 100\r\n"
               : line == "RETR 1" ? test::RetrReply(first)
                                  : "+OK\r\n");
      }
      s.WaitForClose();
    });
    StartCheckAt(stalling.Port());
    QTRY_COMPARE(form_->lblProgress->text(), QString("message 2 of 2"));
    QCOMPARE(ListLines(), QStringList{"( NO DKIM ) first"});
    QVERIFY(form_->CheckUnderWay());
    QVERIFY(!form_->btnCheckMail->isEnabled());
    QVERIFY(form_->lblProgress->isVisible());
    form_->StopRun();
    WaitForCheckEnd();
    QCOMPARE(ListLines(), QStringList{"( NO DKIM ) first"});
    QCOMPARE(form_->lblProgress->text(), QString("Stopped after 1 message"));
    QVERIFY(form_->btnCheckMail->isEnabled());
    QCOMPARE(messages_, QStringList());
    QCOMPARE(errors_, QStringList());
  }

  void wrongPassword() {
    form_->lbMessages->addItem("( DKIM OK ) earlier run");
    CheckMailbox("sample", "wrong");
    QCOMPARE(ListLines(), QStringList());
    QCOMPARE(messages_, QStringList());
    QCOMPARE(errors_.size(), 1);
    QVERIFY2(errors_[0].contains("Authentication failed"), qPrintable(errors_[0]));
    QVERIFY(!form_->Run().Pop3().Active());
  }

  // The last server, port, user and security choice come back; the password
  // is never written.
  void remembersAllButThePassword() {
    CheckMailbox("empty");
    form_.reset();
    const QSettings state(QString::fromStdString((*dir_ / "state.ini").string()),
                          QSettings::IniFormat);
    QCOMPARE(state.value("Last/UserName").toString(), QString("empty"));
    for (const QString& key : state.allKeys()) {
      QVERIFY2(!state.value(key).toString().contains("pw-empty"), qPrintable(key));
    }
    TqmFormSetup setup;
    setup.DesignFile = QM_DESIGN_FILE;
    setup.StateFile = QString::fromStdString((*dir_ / "state.ini").string());
    TForm1 again(setup);
    QCOMPARE(again.edtServer->text(), QString("127.0.0.1"));
    QCOMPARE(again.edtPort->text(), QString::number(pop3_->Port()));
    QCOMPARE(again.edtUser->text(), QString("empty"));
    // Not the design password of another user either.
    QCOMPARE(again.edtPassword->text(), QString());
  }
};

}  // namespace qm

QTEST_MAIN(qm::TForm1Test)
#include "gui_test.moc"
