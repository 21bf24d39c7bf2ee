// Test helpers: scratch table directories over a simulated physical memory, with the platform
// pointed at them.
#pragma once

#include <string>

#include "halvorn/testing/capture.h"
#include "halvorn/testing/fake_memory.h"

namespace halvorn::testing {

// A scratch directory holding the empty table directories "tables" and "tables/dynamic", and a
// simulated physical memory. Until the scope ends the platform reads these: that memory, the
// two directories, and no EFI system table (memory mode looks for the root pointer in the BIOS
// area). A directory that cannot be made fails the running test.
class TableDirectories {
 public:
  TableDirectories();
  TableDirectories(const TableDirectories&) = delete;
  TableDirectories& operator=(const TableDirectories&) = delete;

  FakeMemory& memory() { return memory_; }
  // The scratch directory: table files go to "tables/NAME" and "tables/dynamic/NAME" below it.
  const ScratchDir& dir() const { return dir_; }
  // The full paths of the main and the dynamic table directory.
  const std::string& tables() const { return tables_; }
  const std::string& dynamic() const { return dynamic_; }

 private:
  FakeMemory memory_;
  ScratchDir dir_;
  std::string tables_;
  std::string dynamic_;
  ScopedPlatform platform_;
};

}  // namespace halvorn::testing
