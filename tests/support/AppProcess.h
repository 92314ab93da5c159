#pragma once

#include <QProcess>
#include <QString>
#include <chrono>
#include <memory>

namespace TestSupport {

// The application's own executable, started as a user would start it (no self-test flag), on the
// offscreen platform and with its application folder set to `folder` (which must end in
// "/OrvikLocal", as the application names its folder).
std::unique_ptr<QProcess> startApplication(const QString& folder);

// Waits, spinning the event loop, until the process has ended; false when it has not within limit.
bool waitForExit(QProcess& process, std::chrono::milliseconds limit);

// Waits, spinning the event loop, until something listens on the local socket at path.
bool waitForListener(const QString& path, std::chrono::milliseconds limit);

} // namespace TestSupport
