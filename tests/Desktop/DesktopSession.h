#pragma once

#include "support/TestXServer.h"

#include <QString>

// The X server the desktop tests run on, started by their main before the application object.
namespace DesktopSession {

// Null when no X server could be started: the tests then skip, with `unavailable()` saying why.
TestXServer* server();
QString unavailable();
// Why the window manager or the tray host did not come up on a server that did start; empty
// when they did.
QString failure();

} // namespace DesktopSession
