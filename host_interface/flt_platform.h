// Calling convention, symbol visibility and the C/C++ glue shared by the filter, the host kernel
// and hosts. Every header of this folder compiles as C11 and as C++.
#pragma once

// Every export, every host callback and every kernel service uses this convention. On 32-bit
// Windows it is stdcall, which is what gives the registration export its decorated name
// `_VEXO_Load@0`; everywhere else the platform's default convention is used.
#if defined(_WIN32) && !defined(_WIN64)
#define FLT_CALL __stdcall
#else
#define FLT_CALL
#endif

#if defined(_WIN32)
#define FLT_EXPORT __declspec(dllexport)
#define FLT_IMPORT __declspec(dllimport)
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#define FLT_IMPORT
#endif

// The kernel's services: exported by the kernel library, imported by the filter and hosts.
#if defined(HOST_KERNEL_BUILD)
#define HOST_KERNEL_API FLT_EXPORT
#else
#define HOST_KERNEL_API FLT_IMPORT
#endif

// A declaration with C linkage whether the including file is C or C++ (the headers here wrap
// theirs in extern "C" blocks; this is for single declarations elsewhere).
#if defined(__cplusplus)
#define FLT_EXTERN_C extern "C"
#else
#define FLT_EXTERN_C extern
#endif

// A compile-time check in either language.
#if defined(__cplusplus)
#define FLT_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define FLT_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

// 16-bit wide characters (file-information strings, memory tags): built into C++, from
// <uchar.h> in C.
#if !defined(__cplusplus)
#include <uchar.h>
#endif
