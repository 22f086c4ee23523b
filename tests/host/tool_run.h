// Running tgahost the way a user does, from the tests: through the shell, with both streams
// captured in files of the test's own folder.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tool_run {

// Built with a sanitizer, whose shadow memory does not fit under an address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string text(const std::string& path) {
  const testing_support::Bytes bytes = testing_support::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// "env -u TGAHOST_PLUGIN ENV tgahost ARGS...", quoted for the shell.
inline std::string toolCommand(const std::vector<std::string>& args, const std::string& env = "") {
  std::string command = "env -u TGAHOST_PLUGIN " + env + " " + quoted(TGAHOST_PATH);
  for (const std::string& arg : args)
    command += " " + quoted(arg);
  return command;
}

// Runs a shell line whose last command's streams go to `streams`/stdout and `streams`/stderr
// (unless the line redirects them itself), and returns its status and both streams.
inline ToolRun runShell(const std::string& line, const std::string& streams) {
  const std::string outFile = streams + "/stdout", errFile = streams + "/stderr";
  const std::string command = "{ " + line + " ; } >" + quoted(outFile) + " 2>" + quoted(errFile);
  ToolRun run;
  const int raw = system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = text(outFile);
  run.err = text(errFile);
  return run;
}

// Everything in a folder, names only, sorted.
inline std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// Starts tgahost ARGS... without a shell, its descriptors arranged by `arrange` (dup2, close,
// open), and returns its process id, or -1.
inline pid_t spawnTool(const std::vector<std::string>& args,
                       const std::function<void(posix_spawn_file_actions_t*)>& arrange) {
  std::vector<std::string> argv = {TGAHOST_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv)
    pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  arrange(&actions);
  pid_t pid = -1;
  if (posix_spawn(&pid, TGAHOST_PATH, &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace tool_run
