#pragma once

#include <QString>
#include <cstdint>

// Bringing a window of ours to the front with the keyboard focus on an X11 desktop, for a user's
// action at a known X server time (the global hot key's press). Window managers refuse focus to a
// window that asks without a recent user time; this hands them the press's time.
namespace X11WindowActivation {

// Sets the window's _NET_WM_USER_TIME to `timestamp` and asks the window manager, with
// _NET_ACTIVE_WINDOW from an application at that time, to activate it. Call once the window is
// shown (showing it sets an older user time). `window` is the X window id (QWindow::winId());
// display: empty for the one DISPLAY names. False when no display answers.
bool activate(std::uint32_t window, std::uint32_t timestamp, const QString& display = {});

// Marks a window that is not mapped yet to be shown on every workspace and left out of the task
// bar and the pager, as a floating panel is; the window manager reads this when the window is
// mapped, and forgets it when the window is hidden, so it is set before each show. False when no
// display answers.
bool prepareFloatingPanel(std::uint32_t window, const QString& display = {});

} // namespace X11WindowActivation
