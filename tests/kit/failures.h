// Where the kit's checks report: a list of messages, each with the place of the check that
// failed. GoogleTest turns them into test failures, the fuzz harness into an abort.
#pragma once

#include <string>
#include <vector>

#if defined(__MINGW32__)
#define KIT_PRINTF_STYLE gnu_printf  // with __USE_MINGW_ANSI_STDIO, as kit.cmake sets
#else
#define KIT_PRINTF_STYLE printf
#endif

namespace kit {

class Failures {
 public:
  void add(const char* file, int line, const char* condition, const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(KIT_PRINTF_STYLE, 5, 6)))
#endif
      ;
  bool empty() const {
    return messages_.empty();
  }
  const std::vector<std::string>& messages() const {
    return messages_;
  }
  // Every message, one a line.
  std::string text() const;

 private:
  std::vector<std::string> messages_;
};

}  // namespace kit

// Checks a condition; when it does not hold, notes the message and leaves the (void) function:
// what follows a check may rely on it.
#define KIT_CHECK(failures, condition, ...)                        \
  do {                                                             \
    if (!(condition)) {                                            \
      (failures).add(__FILE__, __LINE__, #condition, __VA_ARGS__); \
      return;                                                      \
    }                                                              \
  } while (0)
