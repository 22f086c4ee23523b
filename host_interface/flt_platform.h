// Calling convention and symbol visibility shared by the filter, the host kernel and hosts.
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

#if defined(__cplusplus)
#define FLT_EXTERN_C extern "C"
#else
#define FLT_EXTERN_C extern
#endif
