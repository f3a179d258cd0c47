/*
 * A fixed-size window base with a clickable banner across the top and a content widget below it.
 * The constructor sizes the window to the content area plus the banner and looks up the help page
 * once. The event filter turns a left-button release on the banner into a call to OnOpenUrl with
 * helpUrl_. HelpPageUrl looks for the page in two places relative to the executable.
 */
#include "gui/DemoBaseFormUnit.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>

namespace qm {

TqmDemoBaseForm::TqmDemoBaseForm(int contentWidth, int contentHeight, QWidget* parent)
    : QWidget(parent), banner_(new QLabel(this)), content_(new QWidget(this)) {
  // The size is fixed, so derived windows can place their controls at absolute coordinates within
  // Content().
  setFixedSize(contentWidth, cBannerHeight + contentHeight);
  banner_->setObjectName("imgBanner");
  banner_->setGeometry(0, 0, contentWidth, cBannerHeight);
  banner_->setText(
      "<span style='font-size:15pt; font-weight:bold'>dkimcheck</span>"
      "<span style='font-size:10pt'>&nbsp;&nbsp;POP3 or IMAP mail with verified DKIM signatures"
      "&nbsp;&nbsp;&middot;&nbsp;&nbsp;<u>Help</u></span>");
  banner_->setStyleSheet(
      "QLabel#imgBanner { color: white; padding-left: 16px;"
      " background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #1d4e89, stop:1 #3c8dbc); }");
  banner_->setCursor(Qt::PointingHandCursor);
  banner_->setToolTip(tr("Open the help page"));
  // A QLabel emits no click signal, so this form watches the banner's mouse events itself.
  banner_->installEventFilter(this);
  content_->setObjectName("pnlContent");
  content_->setGeometry(0, cBannerHeight, contentWidth, contentHeight);
  helpUrl_ = HelpPageUrl();
  OnOpenUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

bool TqmDemoBaseForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == banner_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    // The release is consumed even when there is no help page or no opener; in that case nothing
    // opens.
    if (!helpUrl_.isEmpty() && OnOpenUrl) OnOpenUrl(helpUrl_);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

QUrl HelpPageUrl() {
  const QDir programDir(QCoreApplication::applicationDirPath());
  // The first path that exists wins: the build tree's help folder comes before the installed
  // documentation folder.
  for (const QString& candidate : {programDir.filePath("help/dkimcheck.html"),
                                   programDir.filePath("../share/doc/dkimcheck/dkimcheck.html")}) {
    if (QFileInfo::exists(candidate)) {
      // The canonical path resolves the "../" of the installed location and any links.
      return QUrl::fromLocalFile(QFileInfo(candidate).canonicalFilePath());
    }
  }
  return {};
}

}  // namespace qm
