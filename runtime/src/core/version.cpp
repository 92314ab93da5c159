/*
 * The version is a string literal, so callers never free it.
 */
#include "orvik/version.h"

namespace orvik {
const char* runtimeVersion() {
    return "1.0.0";
}
} // namespace orvik
