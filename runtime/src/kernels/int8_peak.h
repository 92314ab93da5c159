#pragma once

// Measures how fast this machine's cores multiply 8-bit integers with the instruction the integer
// kernels use, the bound a prompt's products run against as decoding runs against the read
// bandwidth.

namespace orvik {

class ThreadPool;

// The best of `repeats` timed runs of independent chains of the integer kernels' four-byte dot
// product on every thread of `pool`, in multiply-adds per second: one unsigned weight byte times
// one signed input byte is one multiply-add, so a product of a rows x cols matrix with one input
// row is rows * cols of them. Without a pool, on the calling thread and per second of its CPU
// time: one core's rate, whatever else the machine runs, to set against kernels timed the same way.
double measureInt8Peak(ThreadPool* pool, int repeats = 5);

// The instruction that dot product is on this machine, with its vector width: "vpdpbusd zmm" with
// VNNI, "pmaddubsw+pmaddwd ymm" without.
const char* int8PeakInstruction();

} // namespace orvik
