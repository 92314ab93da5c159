#pragma once

// Runs each fuzz input on a thread with a small stack and no more: recursion that a hostile input
// can deepen without bound then overflows here, where the sanitizer names it, long before it
// would exhaust the larger stack of an application thread.

#include <cstddef>
#include <cstdlib>
#include <pthread.h>

#ifndef ORVIK_FUZZ_STACK_BYTES
#define ORVIK_FUZZ_STACK_BYTES (1024 * 1024)
#endif

template <class Body> void runOnSmallStack(Body& body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, ORVIK_FUZZ_STACK_BYTES);
    pthread_t thread;
    auto run = [](void* b) -> void* {
        (*static_cast<Body*>(b))();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, run, &body) != 0)
        std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}
