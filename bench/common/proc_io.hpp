#pragma once
// What the kernel counts for this process in /proc/self/io, for the benchmark children.
#include <fstream>
#include <string>

namespace kestrove::bench {

// Bytes this process asked the kernel to read (cache hits included); -1 when it cannot be read.
inline long long proc_self_rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

}  // namespace kestrove::bench
