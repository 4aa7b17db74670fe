// Deadlines for waits on start-up (an X server, a toolkit, a web view, a child
// process) that scale with the machine's load: a suite run at -j twice the
// cores beside another build starts the same things several times slower.
// Waits still end as soon as the awaited thing happens; only the limit grows.
#pragma once

#include <chrono>

namespace quorin::testing {

// The processors this process may run on (its affinity, as taskset sets it).
long usable_processors();

// The one-minute load average (from /proc/loadavg) per processor this process
// may run on, at least 1 and at most 8; 1 when the load cannot be read. A run
// pinned to two processors of a larger machine counts the machine's load
// against its two: what runs elsewhere only lengthens the limits.
double load_factor();

// `base` times load_factor().
std::chrono::milliseconds load_scaled(std::chrono::milliseconds base);

}  // namespace quorin::testing
