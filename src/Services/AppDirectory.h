#pragma once

#include <QString>

// Where the application keeps its state: "OrvikLocal" under the user's data folder.
namespace AppDirectory {

// The application folder; not created here.
QString path();

// Redirects the application folder. Only allowed once QStandardPaths' test mode is on,
// so that no test can reach the user's real folder by accident.
void setPathForTesting(const QString& path);

} // namespace AppDirectory
