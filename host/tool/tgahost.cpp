// tgahost: probes, decodes, encodes, converts and checks TGA files through the filter plug-in.
#include <errno.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "command_line.h"
#include "compat.h"
#include "input_file.h"
#include "safe_file.h"
#include "tga_files.h"
#include "tool.h"

#ifndef TGAHOST_VERSION
#define TGAHOST_VERSION "unknown"
#endif

namespace tgahost {

namespace {

int run(int argc, char** argv) {
  Arguments args;
  Request request;
  UsageFault fault;
  if (argc < 2) {
    fputs(generalUsage().c_str(), stderr);
    return kExitUsage;
  }
  if (!parse(argc, argv, &args, &request, &fault))
    return usageError(fault.message, fault.hint, fault.command);
  if (request == Request::Version) {
    printf("tgahost %s\n", TGAHOST_VERSION);
    return kExitOk;
  }
  if (request == Request::Help) {
    const CommandSpec* command = findCommand(args.command);
    fputs((command ? commandUsage(*command) : generalUsage()).c_str(), stdout);
    return kExitOk;
  }
  std::string error;
  std::unique_ptr<Plugin> loaded = findPlugin(args.options.plugin, &error);
  if (!loaded) {
    fprintf(stderr, "tgahost: %s\n", error.c_str());
    return kExitFailed;
  }
  // Out of memory on the way (a picture, a buffer, an area) is said with the command and the
  // file, as every other failure is.
  try {
    return findCommand(args.command)->run(*loaded, args);
  } catch (const std::bad_alloc&) {
    reportError(args.command, args.positional.empty() ? "-" : displayName(args.positional[0]),
                "out of memory");
    return kExitFailed;
  }
}

}  // namespace

std::vector<std::string> loadWarnings(const TgaInfo& info) {
  std::vector<std::string> warnings;
  if (!info.factsRead) return warnings;
  const TgaMeaning& m = info.meaning();
  if (m.pixelsBeyondMap) {
    const unsigned first = m.header.colorMapFirst;
    warnings.push_back(
        std::to_string(m.pixelsBeyondMap) + " pixel" + (m.pixelsBeyondMap == 1 ? "" : "s") +
        " use an index the colour map does not give (largest " + std::to_string(m.largestIndex) +
        ", the map gives " + std::to_string(first) + " to " +
        std::to_string(first + m.header.colorMapLength - 1) + "): shown black");
  }
  if (m.zeroAlphaIgnored)
    warnings.push_back(
        "the alpha is 0 in every pixel and no attribute type says it is alpha: shown opaque "
        "(--keep-zero-alpha keeps it)");
  return warnings;
}

bool readDateSetting(const Arguments& args, DateSetting* setting, std::string* error) {
  setting->choice = args.options.date;
  return sourceDateEpoch(&setting->epoch, &setting->epochSet, error) || !setting->epochSet;
}

void applyDate(const DateSetting& setting, const uint16_t source[6], TgaExtensionArea* area) {
  chooseDate(setting.choice, source, setting.epochSet, setting.epoch, area->date);
}

void reportError(const std::string& command, const std::string& file, const std::string& message) {
  fprintf(stderr, "tgahost: %s: %s: %s\n", command.c_str(), file.c_str(), message.c_str());
}

void reportWarning(const std::string& command,
                   const std::string& file,
                   const std::string& message) {
  reportError(command, file, "warning: " + message);
}

void Reporter::error(const std::string& file, const std::string& message) const {
  if (job_)
    job_->error = message;
  else
    reportError(command_, file, message);
}

void Reporter::warning(const std::string& file, const std::string& message) const {
  if (job_)
    job_->warnings.push_back(message);
  else
    reportWarning(command_, file, message);
}

int Reporter::usage(const std::string& message) const {
  if (!job_) return commandUsageError(command_, message);
  job_->error = command_ + ": " + message;
  return kExitUsage;
}

}  // namespace tgahost

namespace {

// A closed standard stream is given /dev/null before anything else is opened, or the first file
// opened would take its number: a memfd as descriptor 1 would receive the output meant for the
// user. Standard output and error get it read-only and standard input write-only, so that using
// the stream fails (and ReplacingFile and InputFile refuse it) instead of going nowhere.
void guardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) close(opened);  // cannot happen: the lowest free number
  }
}

// The first reason a write to standard output failed, kept for the message at the end: by then
// errno tells nothing.
int g_standardOutputError = 0;

#if defined(__GLIBC__)
ssize_t writeStandardOutput(void*, const char* data, size_t size) {
  if (tgahost::writeAll(STDOUT_FILENO, data, size)) return static_cast<ssize_t>(size);
  if (!g_standardOutputError) g_standardOutputError = errno;
  return -1;
}
int closeStandardOutput(void*) {
  return close(STDOUT_FILENO);
}
#endif

// stdout through writes that remember why they failed (where the C library lets a stream have
// its own writer), buffered as before: by line on a terminal, else in blocks.
void watchStandardOutput() {
#if defined(__GLIBC__)
  cookie_io_functions_t functions{};
  functions.write = writeStandardOutput;
  functions.close = closeStandardOutput;
  if (FILE* watched = fopencookie(nullptr, "w", functions)) {
    setvbuf(watched, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = watched;
  }
#endif
}

// What was printed must have arrived: a full disk, a closed pipe or a stream that was closed at
// start fail the command, even when the buffered text only leaves at the end.
int finishStandardOutput(int status) {
  const bool failedBefore = ferror(stdout) != 0;
  errno = 0;
  const bool flushed = fflush(stdout) == 0;
  if (!g_standardOutputError) g_standardOutputError = errno;
  const bool closed = fclose(stdout) == 0;
  if (!g_standardOutputError) g_standardOutputError = errno;
  if (flushed && closed && !failedBefore) return status;
  const int cause = g_standardOutputError;
  const char* why = cause == EPIPE   ? "the reader closed the pipe"
                    : cause == EBADF ? "it is closed"
                    : cause          ? strerror(cause)
                                     : "a write failed";
  fprintf(stderr, "tgahost: cannot write standard output: %s\n", why);
  return status == tgahost::kExitOk ? tgahost::kExitFailed : status;
}

}  // namespace

int main(int argc, char** argv) {
  guardStandardStreams();
  // A reader that quits shows as failed writes (EPIPE), which every writer here reports, and not
  // as a death by SIGPIPE that says nothing.
  signal(SIGPIPE, SIG_IGN);
#if defined(SIGXFSZ)
  // The same for a file size limit (ulimit -f): the write fails with EFBIG, which is said.
  signal(SIGXFSZ, SIG_IGN);
#endif
  // Before any scratch file can exist, so that a stop signal finds every one of them.
  tgahost::installSignalCleanup();
  watchStandardOutput();
#if defined(M_ARENA_MAX)
  // glibc gives every thread a malloc arena of its own, each reserving 64 MB of address space
  // that a job never needs (pictures are large blocks, mapped on their own whatever the arena):
  // under an address-space limit (ulimit -v), --jobs 16 would fail files that --jobs 1 loads.
  // One arena, unless the user chose otherwise.
  if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 1);
#endif
  // The library reports its own failures; what is left to catch is running out of memory or
  // threads somewhere on the way.
  int status;
  try {
    status = tgahost::run(argc, argv);
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "tgahost: out of memory\n");
    status = tgahost::kExitFailed;
  } catch (const std::exception& e) {
    fprintf(stderr, "tgahost: %s\n", e.what());
    status = tgahost::kExitFailed;
  }
  return finishStandardOutput(status);
}
