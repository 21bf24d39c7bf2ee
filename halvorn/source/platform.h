// The places the table source reads: the memory device, the EFI system table file and the two
// table directories, with their production values.
#pragma once

namespace halvorn {

class PhysicalMemory;

// Where the table source finds the platform. Platform holds the production values from start
// to exit; only tests replace it (and put it back).
struct TablePlatform {
  PhysicalMemory* memory;           // the memory device "/dev/mem"
  const char* systab_path;          // "/sys/firmware/efi/systab"
  const char* tables_path;          // "/sys/firmware/acpi/tables"
  const char* dynamic_tables_path;  // "/sys/firmware/acpi/tables/dynamic"
};
TablePlatform ProductionPlatform();
extern TablePlatform Platform;

}  // namespace halvorn
