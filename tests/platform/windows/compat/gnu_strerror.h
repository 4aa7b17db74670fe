/* The GNU form of strerror_r (it returns the message), which the core's
   error texts use and mingw-w64 lacks. Force-included into that one source. */
#pragma once

#include <string.h>

#ifdef __cplusplus
inline char* strerror_r(int err, char* buf, size_t size) {
  if (strerror_s(buf, size, err) != 0 && size > 0) buf[0] = '\0';
  return buf;
}
#endif
