#pragma once

#include <QString>

class QWidget;

// The alert shown when a folder could not be shown in the file manager, with the reason as its
// detail; window-modal on `window`, and nothing when the window has gone.
void showRevealFailure(QWidget* window, const QString& sentence);

// Shows the path in the file manager; a failure, which may come after `from` has gone, is told
// in the alert above on the window `from` was in.
void revealWithAlert(QWidget* from, const QString& path);
