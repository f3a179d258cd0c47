#pragma once

// The base of the program's window: a banner across the top that opens the
// program's help page in the default browser, and below it the area where
// the derived window places its own controls.

#include <QUrl>
#include <QWidget>
#include <functional>

class QLabel;

namespace qm {

class TqmDemoBaseForm : public QWidget {
  Q_OBJECT

 public:
  // contentWidth x contentHeight is the area below the banner.
  TqmDemoBaseForm(int contentWidth, int contentHeight, QWidget* parent = nullptr);

  // The help page shipped with the program (see HelpPageUrl).
  QUrl HelpUrl() const { return helpUrl_; }
  void SetHelpUrl(const QUrl& url) { helpUrl_ = url; }

  // Opens a URL; QDesktopServices by default. Tests replace it.
  std::function<void(const QUrl&)> OnOpenUrl;

  QLabel* Banner() const { return banner_; }
  QWidget* Content() const { return content_; }

  static constexpr int cBannerHeight = 56;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLabel* banner_;
  QWidget* content_;
  QUrl helpUrl_;
};

// The help page beside the program (build tree) or in its installed
// documentation folder; empty when neither exists.
QUrl HelpPageUrl();

}  // namespace qm
