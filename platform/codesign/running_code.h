// Running code: a process, pinned for the length of a check, and the signed
// bundle its executable was started from.
//
// An audit token names a process by pid and start time; it comes from the
// system (the proxy stand-in's flow metadata), never from what a process says
// about itself. Looking one up pins the process with a pidfd; its executable is
// read through /proc/PID/exe; a check passes only when the pinned process is
// still alive at its end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

#include "platform/codesign/requirement.h"
#include "platform/codesign/static_code.h"

namespace kvr::platform::codesign {

// 32 bytes, little-endian: pid (4), effective uid (4), effective gid (4),
// start time in clock ticks after boot (8), zero (12).
struct AuditToken {
  static constexpr std::size_t kSize = 32;
  std::uint32_t pid = 0;
  std::uint32_t euid = 0;
  std::uint32_t egid = 0;
  std::uint64_t startTime = 0;

  std::array<std::uint8_t, kSize> bytes() const;
  // Nothing unless exactly kSize bytes with the reserved bytes zero.
  static std::optional<AuditToken> decode(std::span<const std::uint8_t> bytes);
  // The token of a live process, read from /proc; nothing when it is gone.
  static std::optional<AuditToken> forProcess(pid_t pid);
};

class RunningCode {
 public:
  // Pins the process that the token names; nothing when no such process runs
  // (gone, pid reused, or a zombie without an executable).
  static std::optional<RunningCode> fromAuditToken(std::span<const std::uint8_t> token);

  RunningCode(RunningCode&& other) noexcept;
  RunningCode& operator=(RunningCode&& other) noexcept;
  RunningCode(const RunningCode&) = delete;
  RunningCode& operator=(const RunningCode&) = delete;
  ~RunningCode();

  // The path of the running executable, links resolved.
  const std::string& executablePath() const { return executablePath_; }
  // The signature of the innermost ".app" bundle around the executable,
  // strictly validated; nothing when there is none or it is not valid.
  std::optional<Signature> staticCode() const;
  // Dynamic validity: the bundle is valid, the running executable is its sealed
  // main executable (same file, same digest), the requirement holds, no
  // tracer is attached, every executable mapping of the process is a file of
  // the bundle or one that only root can have placed (no injected library,
  // no anonymous code), and the process is still the pinned one at the end.
  // The mappings are read in full once per process, and again whenever its
  // executable mappings are not those last found trusted.
  bool checkValidity(const Requirement& requirement) const;
  // True while the pinned process has not exited.
  bool isAlive() const;

 private:
  RunningCode(int pidfd, pid_t pid, std::uint64_t startTime, int exeFd, std::string executablePath);
  int pidfd_ = -1;
  pid_t pid_ = 0;
  std::uint64_t startTime_ = 0;
  int exeFd_ = -1;
  std::string executablePath_;
};

// How many times a process's maps were read and judged in full (for tests).
std::size_t fullMappingReads();

}  // namespace kvr::platform::codesign
