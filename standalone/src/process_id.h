#pragma once

// Which process owns a pool of threads or of memory: after a fork the child gets a
// different answer and leaves the parent's pools alone.

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace corvel::standalone::detail {

inline long processId() {
#if defined(_WIN32)
    return 1;  // no fork
#else
    return static_cast<long>(::getpid());
#endif
}

}  // namespace corvel::standalone::detail
