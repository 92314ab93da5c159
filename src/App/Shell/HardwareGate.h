#pragma once

// Whether this build can run models on this machine, decided when the program is built: it passes
// where the runtime has a compute back end compiled in.
namespace HardwareGate {

constexpr bool passes() {
#if defined(ORVIK_HAS_COMPUTE_BACKEND) && ORVIK_HAS_COMPUTE_BACKEND
    return true;
#else
    return false;
#endif
}

} // namespace HardwareGate
