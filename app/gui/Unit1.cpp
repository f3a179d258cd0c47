/*
 * The main window gathers server or disk settings from its controls, runs a TqmCheckMailWorker,
 * and adds one list line per MessageChecked result. results_ grows and is cleared together with
 * the list, so a list row indexes the same result for the Signatures and Header tabs and for
 * saving. Start values come from an optional design INI, then from the state file that
 * RememberValues rewrites before each run. edtFolder holds either the IMAP folder or the local
 * path, and FollowProtocol swaps them. The On... callbacks, when set, replace the file dialogs and
 * message boxes.
 */
#include "gui/Unit1.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QShortcut>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>

#include "core/qmResultCsv.h"
#include "core/qmResultJson.h"
#include "gui/qmStatusLook.h"

namespace qm {

namespace {

// This is the area below the banner; every coordinate given to Place is relative to Content().
constexpr int cContentWidth = 625;
constexpr int cContentHeight = 525;

// Only a position is given; adjustSize sizes the label to its caption.
QLabel* AddLabel(QWidget* parent, const char* name, const QString& caption, int left, int top) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(name);
  label->move(left, top);
  label->adjustSize();
  return label;
}

// Returns the same widget, so a control can be created, named, placed and stored in one statement.
template <typename T>
T* Place(T* widget, const char* name, int left, int top, int width, int height) {
  widget->setObjectName(name);
  widget->setGeometry(left, top, width, height);
  return widget;
}

std::string Text(const QLineEdit* edit) { return edit->text().toStdString(); }

// Text from a server or a sender as the window shows it.
QString Shown(std::string_view text) { return QString::fromStdString(PrintableText(text)); }

}  // namespace

// The controls and their signal connections exist before LoadStartValues fills them, so loading
// already runs the textChanged and currentIndexChanged handlers.
TForm1::TForm1(const TqmFormSetup& setup, QWidget* parent)
    : TqmDemoBaseForm(cContentWidth, cContentHeight, parent),
      base_(setup.Base),
      stateFile_(setup.StateFile) {
  setObjectName("Form1");
  setWindowTitle("Retrieve E-mail and verify DKIM signature");
  CreateControls();
  LoadStartValues(setup);
  // This is called explicitly because the handlers run only on a change, and with no design or
  // state file nothing changes.
  ShowClearTextWarning();
  // The detail view shows what ARC and the From domain's DMARC record say.
  worker_.Run().SetEvaluateArc(true);
  worker_.Run().SetEvaluateDmarc(true);
  ConnectWorker();
}

TForm1::~TForm1() = default;

void TForm1::CreateControls() {
  QWidget* area = Content();
  // The designed positions assume a small dialog font (11 pixels high).
  QFont font = area->font();
  font.setPixelSize(11);
  area->setFont(font);
  AddLabel(area, "Label1", "Server", 16, 20);
  edtServer = Place(new QLineEdit("localhost", area), "edtServer", 64, 18, 545, 21);
  AddLabel(area, "Label2", "Port", 16, 52);
  // "110" matches the first items of both combo boxes, POP3 without TLS.
  edtPort = Place(new QLineEdit("110", area), "edtPort", 64, 50, 57, 21);
  // Not part of the original design: where the port says which TLS applies.
  cbSecurity = Place(new QComboBox(area), "cbSecurity", 124, 50, 57, 22);
  // The item data holds the enum value. Protocol(), the settings and the state file use this
  // value, not the index, and findData maps it back.
  cbSecurity->addItem("None", static_cast<int>(TqmTlsChoice::tcNone));
  cbSecurity->addItem("STLS", static_cast<int>(TqmTlsChoice::tcStls));
  cbSecurity->addItem("TLS", static_cast<int>(TqmTlsChoice::tcImplicit));
  cbSecurity->setToolTip(
      "Security: None (plain text), STLS (TLS started on the plain port, usually 110) or "
      "TLS (TLS from the start, usually port 995)");
  // Not part of the original design either: in the room below the port and
  // the security choice.
  lblClearText = Place(new QLabel("No TLS: the password goes in clear text", area), "lblClearText",
                       124, 73, 485, 15);
  lblClearText->setStyleSheet("QLabel#lblClearText { color: #b00020; }");
  // Hidden until ShowClearTextWarning gets a non-empty warning.
  lblClearText->hide();
  AddLabel(area, "Label4", "User", 184, 52);
  edtUser = Place(new QLineEdit(area), "edtUser", 216, 50, 169, 21);
  AddLabel(area, "Label5", "Password", 419, 52);
  edtPassword = Place(new QLineEdit(area), "edtPassword", 472, 50, 137, 21);
  edtPassword->setEchoMode(QLineEdit::Password);
  btnCheckMail = Place(new QPushButton("Check Mail", area), "btnCheckMail", 64, 90, 105, 25);
  // Not part of the original design: the protocol and the IMAP folder, in
  // the room beside the button.
  cbProtocol = Place(new QComboBox(area), "cbProtocol", 184, 92, 57, 22);
  cbProtocol->addItem("POP3", static_cast<int>(TqmProtocolChoice::pcPop3));
  cbProtocol->addItem("IMAP", static_cast<int>(TqmProtocolChoice::pcImap));
  cbProtocol->addItem("Disk", static_cast<int>(TqmProtocolChoice::pcLocal));
  cbProtocol->setToolTip(
      "Protocol: POP3 (usually port 110, or 995 with TLS) or IMAP "
      "(usually port 143, or 993 with TLS); both only read the mailbox. "
      "Disk: mail on this machine, an mbox file, a Maildir or a folder of message files");
  AddLabel(area, "lblFolder", "Folder", 252, 95);
  edtFolder = Place(new QLineEdit("INBOX", area), "edtFolder", 290, 92, 291, 21);
  // Disabled to match the initial POP3 choice; from then on FollowProtocol sets it.
  edtFolder->setEnabled(false);
  btnBrowse = Place(new QToolButton(area), "btnBrowse", 584, 92, 25, 21);
  btnBrowse->setText("...");
  btnBrowse->setToolTip("Choose the mbox file, Maildir or folder of message files to check");
  // A click opens the menu directly instead of needing the arrow.
  btnBrowse->setPopupMode(QToolButton::InstantPopup);
  auto* browseMenu = new QMenu(btnBrowse);
  browseMenu->addAction("mbox file...", this, [this] { BrowseMail(false); });
  browseMenu->addAction("Maildir or folder...", this, [this] { BrowseMail(true); });
  btnBrowse->setMenu(browseMenu);
  btnBrowse->setEnabled(false);
  AddLabel(area, "Label3", "Messages", 16, 130);
  lbMessages = Place(new QListWidget(area), "lbMessages", 16, 149, 593, 196);
  // Icons of the text's height keep as many lines in view as plain text.
  lbMessages->setIconSize(QSize(12, 12));
  // This must come before the connections below, which use btnSaveResults and actCopyLine, and
  // before SetTabOrder and DescribeControls, which list the detail controls.
  CreateDetailControls();
  SetTabOrder();
  DescribeControls();

  connect(btnCheckMail, &QPushButton::clicked, this, &TForm1::btnCheckMailClick);
  // The current row indexes results_; both the Signatures and Header tabs refresh from it.
  connect(lbMessages, &QListWidget::currentRowChanged, this, [this] {
    ShowSignatures();
    ShowHeader();
  });
  // Editing the server or port may move the window away from the design server, so the design
  // password is checked again.
  connect(edtServer, &QLineEdit::textChanged, this, [this] {
    ShowClearTextWarning();
    KeepDesignPasswordHome();
  });
  connect(edtPort, &QLineEdit::textChanged, this, [this] { KeepDesignPasswordHome(); });
  // currentIndexChanged also fires on programmatic changes such as loaded state, while activated
  // fires only on a user's choice, so the port is rewritten only when the user picks.
  connect(cbSecurity, &QComboBox::currentIndexChanged, this, [this] { ShowClearTextWarning(); });
  connect(cbSecurity, &QComboBox::activated, this, [this] { FollowUsualPort(); });
  connect(cbProtocol, &QComboBox::currentIndexChanged, this, [this] { FollowProtocol(); });
  connect(cbProtocol, &QComboBox::activated, this, [this] { FollowUsualPort(); });
  connect(btnSaveResults, &QPushButton::clicked, this, &TForm1::btnSaveResultsClick);
  connect(actCopyLine, &QAction::triggered, this, [this] { CopyLine(); });
  ConnectKeyboard();
}

void TForm1::CreateDetailControls() {
  // Not part of the original design: the room below the list holds the
  // progress during a run, "Save results..." at its right, and the tabs of
  // the selected message.
  QWidget* area = Content();
  pbProgress = Place(new QProgressBar(area), "pbProgress", 16, 355, 250, 16);
  pbProgress->setTextVisible(false);
  lblProgress = Place(new QLabel(area), "lblProgress", 274, 355, 222, 16);
  pbProgress->hide();
  // The progress widgets stay hidden until the worker reports its first message.
  lblProgress->hide();
  btnSaveResults =
      Place(new QPushButton("Save results...", area), "btnSaveResults", 504, 351, 105, 25);
  // Enabled by ShowNoCheck once a run leaves results.
  btnSaveResults->setEnabled(false);
  tabDetails = Place(new QTabWidget(area), "tabDetails", 16, 384, 593, 125);
  // Created without a parent; addTab reparents it to the tab widget.
  tvSignatures = new QTreeWidget;
  tvSignatures->setObjectName("tvSignatures");
  tvSignatures->setHeaderLabels({"Domain", "Selector", "Algorithm", "Result"});
  tvSignatures->setRootIsDecorated(false);
  tvSignatures->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tvSignatures->header()->setStretchLastSection(true);
  tabDetails->addTab(tvSignatures, "Signatures");
  memHeader = new QPlainTextEdit;
  memHeader->setObjectName("memHeader");
  memHeader->setReadOnly(true);
  tabDetails->addTab(memHeader, "Header");
  actCopyLine = new QAction("Copy", lbMessages);
  actCopyLine->setShortcut(QKeySequence::Copy);
  // With WidgetShortcut, Ctrl+C copies a line only while the list has focus, so copying in the
  // edit fields works as usual.
  actCopyLine->setShortcutContext(Qt::WidgetShortcut);
  lbMessages->addAction(actCopyLine);
  // Right-clicking the list shows its actions, so Copy also appears there.
  lbMessages->setContextMenuPolicy(Qt::ActionsContextMenu);
}

void TForm1::SetTabOrder() {
  // As designed; the additions come after the designed controls.
  const QList<QWidget*> order = {
      edtServer,  edtPort,   edtUser,   edtPassword,    btnCheckMail, lbMessages,   cbSecurity,
      cbProtocol, edtFolder, btnBrowse, btnSaveResults, tabDetails,   tvSignatures, memHeader};
  // Chains each control to the next, so Tab walks the list in order.
  for (qsizetype i = 0; i + 1 < order.size(); ++i) QWidget::setTabOrder(order[i], order[i + 1]);
}

void TForm1::DescribeControls() {
  // What a screen reader says: the caption beside a field is no label
  // linked to it.
  const struct {
    QWidget* control;
    const char* name;
    const char* description;
  } described[] = {
      {edtServer, "Server", "The mail server's host name or address"},
      {edtPort, "Port", "The mail server's port"},
      {cbSecurity, "Security",
       "None, STLS (TLS started on the plain port) or TLS (from the start)"},
      {edtUser, "User", "The mailbox user"},
      {edtPassword, "Password", "The mailbox password; never remembered"},
      {btnCheckMail, "Check Mail", "Checks every message of the mailbox; Escape stops"},
      {cbProtocol, "Protocol", "POP3, IMAP, or Disk for mail on this machine"},
      {edtFolder, "Folder",
       "The IMAP folder to check; for Disk the mbox file, Maildir or folder of message files"},
      {btnBrowse, "Choose mail on disk", "Picks an mbox file, a Maildir or a folder"},
      {lbMessages, "Messages",
       "One line per message: its DKIM status (passed, failed, not signed, look-alike "
       "signer) and subject"},
      {btnSaveResults, "Save results", "Saves the results as JSON or CSV"},
      {tabDetails, "Selected message", "The signatures and header fields of the selected message"},
      {tvSignatures, "Signatures of the selected message", "One row per DKIM signature"},
      {memHeader, "Header of the selected message",
       "The header fields as received, and the Authentication-Results computed here"},
  };
  for (const auto& d : described) {
    d.control->setAccessibleName(d.name);
    d.control->setAccessibleDescription(d.description);
  }
  // Indexes 0 and 1 are the tabs in the order CreateDetailControls adds them.
  tabDetails->setTabToolTip(0, "Signatures of the selected message");
  tabDetails->setTabToolTip(1, "Header fields of the selected message");
}

void TForm1::ConnectKeyboard() {
  // Enter in any field starts a check, as the button would.
  for (QLineEdit* field : {edtServer, edtPort, edtUser, edtPassword, edtFolder})
    connect(field, &QLineEdit::returnPressed, this, &TForm1::btnCheckMailClick);
  // A combo box has no returnPressed signal, so eventFilter catches Return and Enter on these two.
  for (QComboBox* choice : {cbSecurity, cbProtocol}) choice->installEventFilter(this);
  // The shortcut belongs to the window, so Escape stops a run whichever control has focus.
  auto* stop = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(stop, &QShortcut::activated, this, &TForm1::StopRun);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // Every other event goes on to the base filter, which handles clicks on the banner.
  if (event->type() == QEvent::KeyPress && (watched == cbSecurity || watched == cbProtocol)) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      btnCheckMailClick();
      return true;
    }
  }
  return TqmDemoBaseForm::eventFilter(watched, event);
}

TqmProtocolChoice TForm1::Protocol() const {
  // Reads back the enum value stored with the item in CreateControls.
  return static_cast<TqmProtocolChoice>(cbProtocol->currentData().toInt());
}

// Only a switch between Disk and a server protocol swaps the field. Example: IMAP showing
// "Archive", switched to Disk, stores "Archive" in imapFolder_ and shows localPath_. A switch
// between POP3 and IMAP keeps the text and only changes whether the field is enabled.
void TForm1::FollowProtocol() {
  const TqmProtocolChoice protocol = Protocol();
  const bool local = protocol == TqmProtocolChoice::pcLocal;
  const bool wasLocal = shownProtocol_ == TqmProtocolChoice::pcLocal;
  if (local != wasLocal) {
    (wasLocal ? localPath_ : imapFolder_) = edtFolder->text();
    edtFolder->setText(local ? localPath_ : imapFolder_);
  }
  shownProtocol_ = protocol;
  edtFolder->setEnabled(protocol != TqmProtocolChoice::pcPop3);
  btnBrowse->setEnabled(local);
  // Disk reads local files, so every server field is disabled.
  for (QWidget* server : {static_cast<QWidget*>(edtServer), static_cast<QWidget*>(edtPort),
                          static_cast<QWidget*>(cbSecurity), static_cast<QWidget*>(edtUser),
                          static_cast<QWidget*>(edtPassword)})
    server->setEnabled(!local);
  // The warning depends on the protocol, so it is checked again.
  ShowClearTextWarning();
}

void TForm1::BrowseMail(bool directory) {
  // The dialog starts at the path already typed, or at the home folder when the field is empty.
  const QString start = edtFolder->text().isEmpty() ? QDir::homePath() : edtFolder->text();
  // OnAskMailPath, when set, replaces both dialogs.
  const QString chosen = OnAskMailPath ? OnAskMailPath(directory)
                         : directory
                             ? QFileDialog::getExistingDirectory(
                                   this, "Choose a Maildir or a folder of messages", start)
                             : QFileDialog::getOpenFileName(this, "Choose an mbox file", start);
  // A cancelled dialog returns an empty path, and the field keeps its text.
  if (!chosen.isEmpty()) edtFolder->setText(chosen);
}

void TForm1::FollowUsualPort() {
  const auto tls = static_cast<TqmTlsChoice>(cbSecurity->currentData().toInt());
  const TqmProtocolChoice protocol = Protocol();
  // A local run has no port to follow.
  if (protocol == TqmProtocolChoice::pcLocal) return;
  // Only one of these usual ports is replaced, with DefaultPort for the new choice, so a port the
  // user typed, such as 2110, stays.
  static const QStringList usual = {"110", "995", "143", "993"};
  if (usual.contains(edtPort->text()))
    edtPort->setText(QString::number(DefaultPort(tls, protocol)));
}

void TForm1::LoadStartValues(const TqmFormSetup& setup) {
  QString designUser;
  // Each design value falls back to what the control already holds, so a missing key leaves the
  // built-in default.
  if (!setup.DesignFile.isEmpty()) {
    const QSettings design(setup.DesignFile, QSettings::IniFormat);
    designServer_ = design.value("Design/Server", edtServer->text()).toString();
    designPort_ = design.value("Design/Port", edtPort->text()).toString();
    designPassword_ = design.value("Design/Password").toString();
    edtServer->setText(designServer_);
    edtPort->setText(designPort_);
    designUser = design.value("Design/UserName").toString();
    edtUser->setText(designUser);
    edtPassword->setText(designPassword_);
  }
  if (stateFile_.isEmpty()) return;
  const QSettings state(stateFile_, QSettings::IniFormat);
  // Without a remembered server, the design values stay as loaded.
  if (!state.contains("Last/Server")) return;
  edtServer->setText(state.value("Last/Server").toString());
  edtPort->setText(state.value("Last/Port").toString());
  edtUser->setText(state.value("Last/UserName").toString());
  // findData returns -1 for a stored number that is no item, and the first item is used then.
  const int security = cbSecurity->findData(state.value("Last/Security", 0).toInt());
  cbSecurity->setCurrentIndex(security < 0 ? 0 : security);
  const int protocol = cbProtocol->findData(state.value("Last/Protocol", 0).toInt());
  cbProtocol->setCurrentIndex(protocol < 0 ? 0 : protocol);
  // Both slots are loaded before the field is set, because the protocol change above may already
  // have run FollowProtocol with the old text.
  imapFolder_ = state.value("Last/Folder", "INBOX").toString();
  localPath_ = state.value("Last/LocalPath").toString();
  edtFolder->setText(Protocol() == TqmProtocolChoice::pcLocal ? localPath_ : imapFolder_);
  // The design password belongs to the design user only.
  if (edtUser->text() != designUser) edtPassword->clear();
}

// Host names are compared trimmed and without case, and ports trimmed but exactly: "Mail.Example "
// matches "mail.example", but "0110" does not match "110".
void TForm1::KeepDesignPasswordHome() {
  // The design password belongs to the design server: set to another server
  // or port (typed, remembered or given), the window never offers it there.
  const bool designServer =
      edtServer->text().trimmed().compare(designServer_.trimmed(), Qt::CaseInsensitive) == 0 &&
      edtPort->text().trimmed() == designPort_.trimmed();
  // Only the unchanged design password is cleared; a password the user typed stays.
  if (!designServer && !designPassword_.isEmpty() && edtPassword->text() == designPassword_)
    edtPassword->clear();
}

void TForm1::RememberValues() {
  if (stateFile_.isEmpty()) return;
  QSettings state(stateFile_, QSettings::IniFormat);
  state.setValue("Last/Server", edtServer->text());
  state.setValue("Last/Port", edtPort->text());
  state.setValue("Last/UserName", edtUser->text());
  state.setValue("Last/Security", cbSecurity->currentData().toInt());
  state.setValue("Last/Protocol", cbProtocol->currentData().toInt());
  const bool local = Protocol() == TqmProtocolChoice::pcLocal;
  // The field holds only the slot that is shown; the other slot's value comes from the member kept
  // by FollowProtocol.
  state.setValue("Last/Folder", local ? imapFolder_ : edtFolder->text());
  state.setValue("Last/LocalPath", local ? edtFolder->text() : localPath_);
}

TqmCheckMailSettings TForm1::SettingsFromControls() const {
  // Starting from base_ carries over every setting the window has no control for.
  TqmCheckMailSettings settings = base_;
  settings.Protocol = Protocol();
  if (settings.Protocol == TqmProtocolChoice::pcLocal) {
    settings.LocalPath = Text(edtFolder);
    // An empty path ends here; btnCheckMailClick catches the exception and shows it, and nothing
    // starts.
    if (settings.LocalPath.empty())
      throw EqmError("Choose the mbox file, Maildir or folder of messages to check");
    return settings;
  }
  settings.Server = Text(edtServer);
  settings.Port = PortFromText(Text(edtPort));
  settings.UserName = Text(edtUser);
  settings.Password = Text(edtPassword);
  settings.Tls = static_cast<TqmTlsChoice>(cbSecurity->currentData().toInt());
  settings.Protocol = static_cast<TqmProtocolChoice>(cbProtocol->currentData().toInt());
  // A blank folder means INBOX; otherwise the text is used as typed, without trimming.
  settings.Folder = edtFolder->text().trimmed().isEmpty() ? "INBOX" : Text(edtFolder);
  return settings;
}

void TForm1::btnCheckMailClick() {
  // Enter in a field reaches here while the button is disabled.
  if (worker_.Running()) return;
  TqmCheckMailSettings settings;
  try {
    settings = SettingsFromControls();
  } catch (const std::exception& error) {
    ShowError(QString::fromStdString(PrintableExcerpt(error.what())));
    return;
  }
  // The list and results_ are cleared together to keep row numbers and indexes in step.
  lbMessages->clear();
  results_.clear();
  tvSignatures->clear();
  memHeader->clear();
  lblProgress->hide();
  // The values are remembered when the run starts, whether or not it succeeds.
  RememberValues();
  StartCheck(settings);
}

void TForm1::ConnectWorker() {
  connect(&worker_, &TqmCheckMailWorker::MessageStarted, this, &TForm1::ShowProgress);
  connect(&worker_, &TqmCheckMailWorker::MessageChecked, this, &TForm1::AddMessageLine);
  connect(&worker_, &TqmCheckMailWorker::Finished, this, &TForm1::ShowCheckEnd);
}

void TForm1::StartCheck(const TqmCheckMailSettings& settings) {
  // Nothing to click while the run lasts, and the buttons show it.
  btnCheckMail->setEnabled(false);
  btnSaveResults->setEnabled(false);
  worker_.Start(settings);
}

void TForm1::ShowNoCheck() {
  btnCheckMail->setEnabled(true);
  // Saving is offered only when the run left at least one result, a stopped run included.
  btnSaveResults->setEnabled(!results_.empty());
  pbProgress->hide();
  lblProgress->hide();
}

void TForm1::ShowCheckEnd(const std::string& error, bool stopped) {
  ShowNoCheck();
  if (stopped) {
    // The user asked for the end: no error box, the lines so far stay.
    const size_t checked = results_.size();
    lblProgress->setText(
        QString("Stopped after %1 message%2").arg(checked).arg(checked == 1 ? "" : "s"));
    lblProgress->show();
    return;
  }
  if (!error.empty()) {
    ShowError(QString::fromStdString(PrintableExcerpt(error)));
    return;
  }
  ShowMessage("Done");
}

void TForm1::AddMessageLine(const TqmMessageResult& result) {
  // ShowSignatures and ShowHeader read results_[row], so the result is stored before its row
  // exists.
  results_.push_back(result);
  const TqmLineLook look = LineLook(result);
  auto* item = new QListWidgetItem(LookIcon(look), QString::fromStdString(result.Line()));
  item->setForeground(LookColor(look, lbMessages->palette()));
  // A screen reader gets the look's spoken text and description, since the icon and colour alone
  // carry the status.
  item->setData(Qt::AccessibleTextRole, LookAccessibleText(look, result));
  item->setData(Qt::AccessibleDescriptionRole, LookDescription(look));
  item->setToolTip(LookDescription(look));
  lbMessages->addItem(item);
}

void TForm1::StopRun() { worker_.Abort(); }

void TForm1::ShowProgress(int number, int count) {
  pbProgress->setRange(0, count);
  // number is the message being started, counted from 1, so the bar shows the ones already done:
  // message 3 of 10 gives 2 of 10 on the bar and "message 3 of 10" as text.
  pbProgress->setValue(number - 1);
  lblProgress->setText(QString("message %1 of %2").arg(number).arg(count));
  pbProgress->show();
  lblProgress->show();
}

void TForm1::ShowSignatures() {
  tvSignatures->clear();
  const int row = lbMessages->currentRow();
  // currentRow is -1 when nothing is selected, for example just after the list is cleared.
  if (row < 0 || row >= static_cast<int>(results_.size())) return;
  for (const TqmSignatureResult& signature : results_[row].Signatures) {
    // Every column passes through Shown, since domain, selector and algorithm come from the
    // message.
    new QTreeWidgetItem(tvSignatures,
                        {Shown(signature.Domain), Shown(signature.Selector),
                         Shown(signature.Algorithm), Shown(SignatureDetail(signature))});
  }
  for (const TqmDetailRow& detail : PolicyDetails(results_[row])) {
    // A policy row puts its label in the Domain column and its text in the Result column, leaving
    // the middle columns empty.
    new QTreeWidgetItem(tvSignatures, {Shown(detail.Label), "", "", Shown(detail.Text)});
  }
  // Why the message could not be checked whole (not sent, too large, its
  // MIME structure, a lookup): a row of its own under the signatures.
  if (const std::string& error = results_[row].Error; !error.empty()) {
    new QTreeWidgetItem(tvSignatures,
                        {"", "", "", QString::fromStdString("message: " + PrintableText(error))});
  }
}

void TForm1::ShowHeader() {
  memHeader->clear();
  const int row = lbMessages->currentRow();
  if (row < 0 || row >= static_cast<int>(results_.size())) return;
  const TqmMessageResult& result = results_[row];
  QStringList lines = {
      "Computed by this check:", "Authentication-Results: " + Shown(result.AuthenticationResults),
      "", "Header fields as received:"};
  // UnfoldedFields gives one line per header field, and Shown turns any control characters left in
  // it into blanks, so each field stays on one line.
  for (const std::string& field : UnfoldedFields(result.Header)) lines << Shown(field);
  if (result.HeaderCut)
    lines
        << QString("(cut: only the first %1 KB of the header are kept)").arg(cMaxKeptHeader / 1024);
  memHeader->setPlainText(lines.join('\n'));
}

void TForm1::CopyLine() {
  // The line is copied exactly as the list shows it, status text included.
  if (const QListWidgetItem* item = lbMessages->currentItem())
    QGuiApplication::clipboard()->setText(item->text());
}

void TForm1::btnSaveResultsClick() {
  // results_ still grows during a run, so nothing is saved until the run has ended.
  if (results_.empty() || worker_.Running()) return;
  const QString path = OnAskSaveFile ? OnAskSaveFile() : AskSaveFile();
  if (path.isEmpty()) return;
  // The format follows the extension: "out.CSV" gives CSV, and any other name gives one JSON
  // object per line.
  const std::string text = path.endsWith(".csv", Qt::CaseInsensitive) ? ResultsCsv(results_)
                                                                      : ResultsJsonLines(results_);
  // QSaveFile replaces the target only on commit, so a failed write leaves an existing file as it
  // was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    ShowError(QString("Cannot save %1: %2").arg(path, file.errorString()));
  }
}

QString TForm1::AskSaveFile() {
  const QString json = "JSON, one object per message (*.json)";
  const QString csv = "CSV (*.csv)";
  QString filter = json;
  QString path = QFileDialog::getSaveFileName(this, "Save results", "dkimcheck-results.json",
                                              json + ";;" + csv, &filter);
  // A name without a suffix gets the one of the chosen filter: "results" saved with the CSV filter
  // becomes "results.csv".
  if (!path.isEmpty() && QFileInfo(path).suffix().isEmpty())
    path += filter == csv ? ".csv" : ".json";
  return path;
}

void TForm1::ShowClearTextWarning() {
  // The warning is built from the same settings a run would use, so it matches what
  // ClearTextWarning says of that run.
  TqmCheckMailSettings settings = base_;
  settings.Server = Text(edtServer);
  settings.Tls = static_cast<TqmTlsChoice>(cbSecurity->currentData().toInt());
  settings.Protocol = Protocol();
  const std::string warning = ClearTextWarning(settings);
  // The label shows a short fixed text; the tooltip gives the full warning in printable form.
  lblClearText->setToolTip(QString::fromStdString(PrintableText(warning)));
  lblClearText->setVisible(!warning.empty());
}

void TForm1::closeEvent(QCloseEvent* event) {
  // The run ends for sure before the window goes: its thread has returned
  // when Stop does, and nothing it still had to say is shown.
  if (worker_.Running()) {
    worker_.Stop();
    // Resets the buttons and progress display that ShowCheckEnd would otherwise have reset.
    ShowNoCheck();
  }
  event->accept();
}

void TForm1::ShowMessage(const QString& text) {
  // OnShowMessage and OnShowError, when set, take the place of the modal box.
  if (OnShowMessage) {
    OnShowMessage(text);
    return;
  }
  ShowBox(QMessageBox::Information, text);
}

void TForm1::ShowError(const QString& text) {
  if (OnShowError) {
    OnShowError(text);
    return;
  }
  ShowBox(QMessageBox::Critical, text);
}

void TForm1::ShowBox(QMessageBox::Icon icon, const QString& text) {
  // The text may be a server's reply: shown as written, never rendered as
  // rich text (a box guesses HTML from the text by default).
  QMessageBox box(icon, windowTitle(), text, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace qm
