/*
 * Maps a message's DKIM check result to one of four line looks and supplies, for each look, a
 * drawn icon, a text colour fitted to the palette, and the words for screen readers and tool tips.
 * LineLook chooses the look from a result, and every other function takes that look as its input.
 * One static style table holds the colours, the short word and the description for each look. It
 * and the cached icon array are both indexed by the enum's numeric value, so their entry order
 * must follow the enum's declaration order.
 */
#include "gui/qmStatusLook.h"

#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <array>

namespace qm {

namespace {

// The style of one look: Fill paints the icon's circle or triangle, Text colours the line's text,
// Word starts the accessible text, and Description is the longer explanation.
struct TqmLookStyle {
  QColor Fill;
  QColor Text;
  const char* Word;
  const char* Description;
};

// Indexed by the enum's value (llPassed 0 through llLookAlike 3), so a new look needs an entry
// here at the same position as in the enum.
const TqmLookStyle& Style(TqmLineLook look) {
  static const std::array<TqmLookStyle, 4> styles = {{
      {QColor(0x2e, 0x7d, 0x32), QColor(0x1b, 0x5e, 0x20), "Passed",
       "DKIM signature verified, by the sender's own domain"},
      {QColor(0xc6, 0x28, 0x28), QColor(0xb7, 0x1c, 0x1c), "Failed",
       "DKIM check failed: the signature view says why"},
      {QColor(0x75, 0x75, 0x75), QColor(0x61, 0x61, 0x61), "Not signed",
       "No DKIM signature: nothing proves where the message comes from"},
      {QColor(0xf9, 0xa8, 0x25), QColor(0x8a, 0x5a, 0x00), "Passed, look-alike signer",
       "DKIM signature verified, but by a domain other than the sender's: it proves nothing "
       "about the sender"},
  }};
  return styles[static_cast<size_t>(look)];
}

// The mark inside the icon, on a size x size canvas.
void DrawMark(QPainter& painter, TqmLineLook look, qreal size) {
  // Maps canvas fractions to pixels, so one set of coordinates serves every icon size: on a
  // 24-pixel icon at(0.28, 0.52) is (6.72, 12.48).
  const auto at = [size](qreal x, qreal y) { return QPointF(x * size, y * size); };
  // The stroke width grows with the icon (3 pixels at 24), and round caps and joins keep the short
  // strokes soft at 12 pixels.
  painter.setPen(QPen(Qt::white, size / 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  switch (look) {
    case TqmLineLook::llPassed:
      painter.drawPolyline(std::array{at(0.28, 0.52), at(0.44, 0.68), at(0.72, 0.36)}.data(), 3);
      break;
    case TqmLineLook::llFailed:
      painter.drawLine(at(0.34, 0.34), at(0.66, 0.66));
      painter.drawLine(at(0.66, 0.34), at(0.34, 0.66));
      break;
    case TqmLineLook::llNone:
      painter.drawLine(at(0.3, 0.5), at(0.7, 0.5));
      break;
    case TqmLineLook::llLookAlike:
      // The look-alike mark is an exclamation mark, a bar and a dot, drawn dark on the triangle's
      // fill; the round cap makes the single point a dot.
      painter.setPen(QPen(Qt::black, size / 8, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(at(0.5, 0.38), at(0.5, 0.62));
      painter.drawPoint(at(0.5, 0.78));
      break;
  }
}

QPixmap LookPixmap(TqmLineLook look, int size) {
  QPixmap pixmap(size, size);
  // A new QPixmap's contents are undefined, so it is cleared first; the corners outside the circle
  // or triangle stay see-through.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // With no pen the shape is only the brush fill; DrawMark sets its own pen afterwards.
  painter.setPen(Qt::NoPen);
  painter.setBrush(Style(look).Fill);
  const qreal s = size;
  if (look == TqmLineLook::llLookAlike) {
    // A warning triangle, unlike the round marks of the other looks.
    QPainterPath triangle;
    triangle.moveTo(s * 0.5, s * 0.06);
    triangle.lineTo(s * 0.97, s * 0.92);
    triangle.lineTo(s * 0.03, s * 0.92);
    triangle.closeSubpath();
    painter.drawPath(triangle);
  } else {
    // The circle is inset by 6% on each side: on a 12-pixel icon it spans 0.72 to 11.28, which
    // leaves room for the antialiased edge.
    painter.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
  }
  DrawMark(painter, look, s);
  return pixmap;
}

QIcon MakeIcon(TqmLineLook look) {
  QIcon icon;
  // One pixmap per size goes into the same QIcon, and Qt picks the closest size when the icon is
  // drawn.
  for (const int size : {12, 18, 24, 32}) icon.addPixmap(LookPixmap(look, size));
  return icon;
}

}  // namespace

TqmLineLook LineLook(const TqmMessageResult& result) {
  switch (result.Status) {
    case TqmDkimCheckStatus::csOk:
      // A verified signature splits in two: when SignedOnlyByOthers holds, it gets the warning
      // look instead of a plain pass.
      return SignedOnlyByOthers(result) ? TqmLineLook::llLookAlike : TqmLineLook::llPassed;
    case TqmDkimCheckStatus::csFail:
      return TqmLineLook::llFailed;
    case TqmDkimCheckStatus::csNoDkim:
      return TqmLineLook::llNone;
  }
  // Only reached for a status that none of the cases above handles; such a status is shown with
  // the unsigned look.
  return TqmLineLook::llNone;
}

QIcon LookIcon(TqmLineLook look) {
  // Built once, on the first call. Drawing pixmaps needs a QGuiApplication, so the first call must
  // come after the application exists.
  static const std::array<QIcon, 4> icons = {
      MakeIcon(TqmLineLook::llPassed), MakeIcon(TqmLineLook::llFailed),
      MakeIcon(TqmLineLook::llNone), MakeIcon(TqmLineLook::llLookAlike)};
  return icons[static_cast<size_t>(look)];
}

QColor LookColor(TqmLineLook look, const QPalette& palette) {
  const QColor color = Style(look).Text;
  // A Base colour with lightness below 128 (on a 0 to 255 scale) counts as dark, and lighter(180)
  // then makes the text 1.8 times as bright.
  return palette.color(QPalette::Base).lightness() < 128 ? color.lighter(180) : color;
}

QString LookAccessibleText(TqmLineLook look, const TqmMessageResult& result) {
  // For example, a failed check gives "Failed: " followed by the result's LineText().
  return QString("%1: %2").arg(Style(look).Word, QString::fromStdString(result.LineText()));
}

QString LookDescription(TqmLineLook look) { return Style(look).Description; }

}  // namespace qm
