#pragma once

namespace orvik {
// The runtime's version, for the self-tests' reports.
const char* runtimeVersion();
} // namespace orvik
