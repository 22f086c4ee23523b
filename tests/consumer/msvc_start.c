/* What MSVC's static run-time libraries give a console program, for a program linked in
 * Microsoft's formats without them: the start-up (the arguments from the Universal C Run-time,
 * ucrtbase.dll, which MSVC builds use; main; exit, which flushes the streams), the stack probe,
 * the stack cookie of /GS (on by default, as with cl) and _fltused. The C functions themselves
 * come from ucrtbase.dll through MinGW's import library. */
#include <stdint.h>

__declspec(dllimport) int __cdecl _configure_narrow_argv(int mode);
__declspec(dllimport) int* __cdecl __p___argc(void);
__declspec(dllimport) char*** __cdecl __p___argv(void);
__declspec(dllimport) void __cdecl exit(int status);
__declspec(dllimport) void __cdecl abort(void);
int main(int argc, char** argv);

/* Referenced by every object that uses floating point. */
int _fltused = 0;

/* /GS: functions with arrays on the stack keep this value beside their return address and check
 * it on the way out. A fixed value is enough here: the check is that the code links and runs as
 * MSVC's does. */
uintptr_t __security_cookie = 0xbb40e64eu;

void __fastcall __security_check_cookie(uintptr_t cookie) {
  if (cookie != __security_cookie) abort();
}

/* The stack probe the compiler calls, with the frame's size in eax, before a frame of more than
 * a page: it touches each page on the way down, so that the stack's guard page is never stepped
 * over, then moves esp down by that size and returns to the caller. */
__attribute__((naked)) void _chkstk(void) {
  __asm__(
      "pushl %ecx\n\t"
      "leal 8(%esp), %ecx\n\t" /* the caller's esp */
      "1:\n\t"
      "cmpl $0x1000, %eax\n\t"
      "jb 2f\n\t"
      "subl $0x1000, %ecx\n\t"
      "testl %ecx, (%ecx)\n\t"
      "subl $0x1000, %eax\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "subl %eax, %ecx\n\t"
      "testl %ecx, (%ecx)\n\t" /* ecx: the caller's new esp */
      "movl %esp, %eax\n\t"    /* eax: the saved ecx, the return address above it */
      "movl %ecx, %esp\n\t"
      "movl (%eax), %ecx\n\t"
      "pushl 4(%eax)\n\t"
      "ret\n\t");
}

void __cdecl start(void) {
  /* 1: the arguments as given, wildcards left alone (MSVC's default). */
  _configure_narrow_argv(1);
  exit(main(*__p___argc(), *__p___argv()));
}
