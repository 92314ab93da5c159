#pragma once

#include <QString>

class QWidget;

// The alert shown when a folder could not be shown in the file manager, with the reason as its
// detail; window-modal on `window`, and nothing when the window has gone.
void showRevealFailure(QWidget* window, const QString& sentence);
