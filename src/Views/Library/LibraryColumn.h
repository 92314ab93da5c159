#pragma once

// The one layout of the library's lists: a content column at most 860 wide, centred in the width
// the scroll view offers, inset from its edges.

#include <QMargins>

class QWidget;

namespace LibraryColumn {

constexpr int kMaxWidth = 860;

// Lays `content` out as margins, a centred column and the space either side; returns the column,
// a child of `content`, for the caller to fill.
QWidget* install(QWidget* content, const QMargins& insets);

} // namespace LibraryColumn
