// Feeds arbitrary bytes to the safetensors header reader. Every tensor it accepts must lie wholly
// inside the input, which the address sanitizer checks by touching its first and last byte.
#include "io/safetensors.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        auto tensors = orvik::parseSafetensors(data, size, "fuzz.safetensors");
        volatile uint8_t sink = 0;
        for (const auto& t : tensors) {
            if (t.bytes == 0)
                continue;
            const auto* bytes = static_cast<const uint8_t*>(t.data);
            sink = sink + bytes[0] + bytes[t.bytes - 1];
            if (size_t(t.elements()) * orvik::dtypeSize(t.dtype) != t.bytes)
                __builtin_trap();
        }
    } catch (const orvik::ModelFormatError&) {
    }
    return 0;
}
