#pragma once

// The program's window: server, port, user and password, "Check Mail", and
// one line per message of the mailbox with its DKIM status.

#include <QMessageBox>
#include <QString>
#include <functional>
#include <vector>

#include "core/qmCheckMailRun.h"
#include "gui/DemoBaseFormUnit.h"
#include "gui/qmCheckMailWorker.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QTabWidget;
class QTreeWidget;

namespace qm {

// Where the window finds its starting values.
struct TqmFormSetup {
  // The design-time values installed with the program (INI: [Design]
  // Server, Port, UserName, Password); a missing file leaves them empty.
  QString DesignFile;
  // Where the last server, port, user and security choice are remembered
  // (INI); never the password. Empty: nothing is remembered.
  QString StateFile;
  // Fixed for every run: the DNS server of the key records and a CA file.
  TqmCheckMailSettings Base;
};

class TForm1 : public TqmDemoBaseForm {
  Q_OBJECT

 public:
  explicit TForm1(const TqmFormSetup& setup, QWidget* parent = nullptr);
  ~TForm1() override;

  // The three components of the run, linked as designed; the check's
  // thread uses them while CheckUnderWay.
  TqmCheckMailRun& Run() { return worker_.Run(); }
  // From "Check Mail" until the run's end has been shown.
  bool CheckUnderWay() const { return worker_.Running(); }
  const std::vector<TqmMessageResult>& Results() const { return results_; }

  // Shows "Done" or an error; a modal message box unless replaced (tests).
  std::function<void(const QString& text)> OnShowMessage;
  std::function<void(const QString& text)> OnShowError;
  // Asks where "Save results..." writes; the file dialog unless replaced
  // (tests). An empty answer saves nothing. A name ending in ".csv" gets
  // CSV, any other the JSON lines of "check --json".
  std::function<QString()> OnAskSaveFile;
  // Asks for the mail on disk to check (a directory when directory, else an
  // mbox file); a file dialog when unset.
  std::function<QString(bool directory)> OnAskMailPath;

  QLineEdit* edtServer;
  QLineEdit* edtPort;
  QLineEdit* edtUser;
  QLineEdit* edtPassword;
  QPushButton* btnCheckMail;
  QListWidget* lbMessages;
  QComboBox* cbSecurity;
  QProgressBar* pbProgress;
  QLabel* lblProgress;
  QTreeWidget* tvSignatures;
  // Shown while the password would go in clear text to another machine.
  QLabel* lblClearText;
  // POP3, IMAP or mail on disk; the IMAP folder or, for mail on disk, the
  // mbox file, Maildir or folder of message files (with a button to pick it).
  QComboBox* cbProtocol;
  QLineEdit* edtFolder;
  QToolButton* btnBrowse;
  // Below the list: the results saved as JSON or CSV, and the selected
  // message's signatures and header fields in tabs.
  QPushButton* btnSaveResults;
  QTabWidget* tabDetails;
  QPlainTextEdit* memHeader;
  // "Copy" in the list's context menu (and Ctrl+C): the line's text.
  QAction* actCopyLine;

 public slots:
  void btnCheckMailClick();
  void btnSaveResultsClick();
  // Escape: ends a run under way, keeping the lines checked so far.
  void StopRun();

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Enter in a choice starts the check, as it does in a text field.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void CreateDetailControls();
  void SetTabOrder();
  void ConnectKeyboard();
  void DescribeControls();
  void ConnectWorker();
  void AddMessageLine(const TqmMessageResult& result);
  void StartCheck(const TqmCheckMailSettings& settings);
  void ShowCheckEnd(const std::string& error, bool stopped);
  // The window as between runs: the buttons usable, no progress.
  void ShowNoCheck();
  void LoadStartValues(const TqmFormSetup& setup);
  void RememberValues();
  void KeepDesignPasswordHome();
  // Follows the usual port of the protocol and security choice while the
  // port is one of the usual ones.
  void FollowUsualPort();
  TqmCheckMailSettings SettingsFromControls() const;
  TqmProtocolChoice Protocol() const;
  // The fields that apply to the chosen protocol, and the folder field's
  // text for it: an IMAP folder and a path on disk are kept apart.
  void FollowProtocol();
  void BrowseMail(bool directory);
  void ShowSignatures();
  void ShowHeader();
  void CopyLine();
  QString AskSaveFile();
  void ShowClearTextWarning();
  void ShowProgress(int number, int count);
  void ShowMessage(const QString& text);
  void ShowError(const QString& text);
  void ShowBox(QMessageBox::Icon icon, const QString& text);

  TqmCheckMailWorker worker_;
  TqmCheckMailSettings base_;
  QString stateFile_;
  // The design-time server, port and password (see TqmFormSetup::DesignFile).
  QString designServer_;
  QString designPort_;
  QString designPassword_;
  std::vector<TqmMessageResult> results_;
  // The folder field's other text: the IMAP folder while mail on disk is
  // chosen, the path on disk otherwise.
  QString imapFolder_ = "INBOX";
  QString localPath_;
  TqmProtocolChoice shownProtocol_ = TqmProtocolChoice::pcPop3;
};

}  // namespace qm
