/* How the adapters' C checks report: a line "FAIL name: ..." for each failure, counted in
 * `failures` for the exit status. Included by one source file of each check. */
#pragma once

#include <stdarg.h>
#include <stdio.h>

static int failures;

static void fail(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void fail(const char* name, const char* format, ...) {
  va_list args;
  printf("FAIL %s: ", name);
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  printf("\n");
  ++failures;
}
