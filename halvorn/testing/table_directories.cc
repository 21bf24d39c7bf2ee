/*
 * Makes the main and dynamic table directories inside a scratch directory, with the platform
 * pointed at them and at the simulated memory.
 */
#include "halvorn/testing/table_directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace halvorn::testing {

TableDirectories::TableDirectories()
    : tables_(dir_.Join("tables")),
      dynamic_(dir_.Join("tables/dynamic")),
      platform_({&memory_, "/nonexistent/systab", tables_.c_str(), dynamic_.c_str()}) {
  for (const std::string& directory : {tables_, dynamic_}) {
    if (mkdir(directory.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << directory;
  }
}

}  // namespace halvorn::testing
