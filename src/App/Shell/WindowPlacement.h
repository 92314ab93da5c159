#pragma once

class QWidget;

// Places a window over the window it was opened from (the active one), kept on that screen,
// rather than wherever the window manager would put it. Called once, before its first show.
void placeOverOpener(QWidget* window);
