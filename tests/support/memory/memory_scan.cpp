/*
 * Scans another process's memory for copies of a secret, and finds a child process by its command
 * name, both by reading files under /proc. findSecretInMemory walks the maps listing and reads
 * each writable mapping through the mem file at the mapping's own address. childNamed reads each
 * process's stat file and matches both the parent and the name.
 */
#include "tests/support/memory/memory_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kvr::testing {

std::vector<std::string> findSecretInMemory(pid_t pid, const std::string& secret) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  // A failure to open comes back as a one-line list, so a caller that expects no finds still sees
  // a failure.
  if (memory < 0) return {"memory of " + std::to_string(pid) + " not readable"};
  // UTF-16LE is made by putting a zero byte after each character, which is right only for ASCII
  // secrets.
  std::string utf16;
  for (char c : secret) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long begin = 0, end = 0;
    char permissions[5] = {};
    // Only writable mappings are read: the second permission letter, as in rw-p, must be w.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, permissions) != 3 || permissions[1] != 'w') continue;
    std::string region(end - begin, '\0');
    // In the mem file the offset is the address, so this reads the mapping as the process sees it.
    ssize_t got = pread(memory, region.data(), region.size(), static_cast<off_t>(begin));
    if (got <= 0) continue;
    region.resize(static_cast<std::size_t>(got));
    if (region.find(secret) != std::string::npos) found.push_back("UTF-8 in " + line);
    if (region.find(utf16) != std::string::npos) found.push_back("UTF-16 in " + line);
  }
  close(memory);
  return found;
}

pid_t childNamed(const std::string& name) {
  const pid_t self = getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name sits in parentheses and may itself hold ')' or spaces, so the last ')' ends it; the
    // state and the parent pid follow it after a space.
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &parent) != 2 || parent != self) continue;
    if (text.substr(open + 1, close - open - 1) == name) return static_cast<pid_t>(std::stol(pid));
  }
  return -1;
}

}  // namespace kvr::testing
