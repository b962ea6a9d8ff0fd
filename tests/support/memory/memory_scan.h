// Searching another process's memory for a secret it should have wiped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvr::testing {

// The writable mappings of process pid that hold secret, as UTF-8 or as
// UTF-16LE (ASCII secrets): one line per find, naming the form and the
// mapping. Empty when none holds it; a mapping that cannot be read is
// skipped. Needs the right to read the process's memory (root).
std::vector<std::string> findSecretInMemory(pid_t pid, const std::string& secret);

// The child of this process whose command name is name, or -1.
pid_t childNamed(const std::string& name);

}  // namespace kvr::testing
