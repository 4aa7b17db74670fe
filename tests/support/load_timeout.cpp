/*
 * Divides the one-minute load by the processors usable here, clamps the quotient to 1 to 8 and
 * multiplies deadlines by it.
 */
#include "support/load_timeout.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace quorin::testing {

long usable_processors() {
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    cores = std::min<long>(cores, CPU_COUNT(&allowed));
  return std::max(cores, 1L);
}

double load_factor() {
  std::ifstream in("/proc/loadavg");
  double one_minute = 0;
  if (!(in >> one_minute)) return 1.0;
  // A load of 12 on 4 usable processors gives 3, so a base of 20 s becomes 60 s.
  const double per_core = one_minute / static_cast<double>(usable_processors());
  return std::clamp(per_core, 1.0, 8.0);
}

std::chrono::milliseconds load_scaled(std::chrono::milliseconds base) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(base.count()) * load_factor()));
}

}  // namespace quorin::testing
