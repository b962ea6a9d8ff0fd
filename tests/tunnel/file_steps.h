// The changes a piece of code makes to files, step by step, as system calls
// of a child process that a seccomp filter holds until the test lets each
// one run: the order of writes, syncs and renames is read from the kernel's
// side, and a crash between any two steps is played by killing the child
// while it waits at one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvr::testing {

// One call that changes a file or makes it durable: "open-write" (an open
// for writing; with O_TRUNC "open-truncate"), "write", "fsync", "rename",
// "unlink". path is the file's (for a rename "from -> to"; for calls on a
// descriptor what the descriptor names).
struct FileStep {
  std::string call;
  std::string path;
  bool operator==(const FileStep&) const = default;
};

struct FileStepRun {
  std::vector<FileStep> steps;  // the calls made, up to the one killed at
  bool killed = false;          // the child was killed at step killAt
  bool finished = false;        // the child ran body to its end
};

// Runs body in a forked child; each step waits for the parent, which kills
// the child at the step numbered killAt (from 0) before it runs, or lets
// every step run when killAt is nothing. Nothing when the kernel has no
// seccomp notification.
std::optional<FileStepRun> runFileSteps(const std::function<void()>& body, std::optional<std::size_t> killAt = std::nullopt);

}  // namespace kvr::testing
