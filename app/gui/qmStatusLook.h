#pragma once

// How a message's line looks in the window: an icon and a colour for its
// status, and the words a screen reader says for it. The line's text stays
// the status text and the subject.

#include <QColor>
#include <QIcon>
#include <QString>

#include "core/qmCheckResult.h"

class QPalette;

namespace qm {

enum class TqmLineLook { llPassed, llFailed, llNone, llLookAlike };

// A pass that only other domains than the sender's vouch for looks apart
// from an ordinary pass.
TqmLineLook LineLook(const TqmMessageResult& result);

// One icon per look (the same object each time), drawn at 12 to 32 pixels
// so it stays sharp when the screen is scaled.
QIcon LookIcon(TqmLineLook look);
// The text colour of a line, lighter on a dark palette.
QColor LookColor(TqmLineLook look, const QPalette& palette);
// What a screen reader says for the line ("Passed: subject") and the longer
// description of the look (also the line's tool tip).
QString LookAccessibleText(TqmLineLook look, const TqmMessageResult& result);
QString LookDescription(TqmLineLook look);

}  // namespace qm
