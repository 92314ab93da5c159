#pragma once

#include <QString>

// Cuts of a text counted in characters as the user sees them (grapheme clusters), so that an
// emoji or a letter with its accents is never split.
namespace TextCharacters {

// The first `count` characters; the whole text when it has no more.
QString leading(const QString& text, qsizetype count);
// The last `count` characters; the whole text when it has no more.
QString trailing(const QString& text, qsizetype count);

} // namespace TextCharacters
