/* The one OpenSSL call the core's SecureBuffer makes, for the Windows layer's
   own test build, which links no OpenSSL: wiping memory so that the compiler
   cannot drop the stores. */
#pragma once

#include <stddef.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

static inline void OPENSSL_cleanse(void* ptr, size_t len) { SecureZeroMemory(ptr, len); }
