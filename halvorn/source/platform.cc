/*
 * Builds the production TablePlatform, the /dev/mem device and three firmware paths, and installs
 * it as Platform.
 */
#include "halvorn/source/platform.h"

#include "halvorn/source/physmem.h"

namespace halvorn {

TablePlatform ProductionPlatform() {
  return {&DevMem(), "/sys/firmware/efi/systab", "/sys/firmware/acpi/tables",
          "/sys/firmware/acpi/tables/dynamic"};
}

TablePlatform Platform = ProductionPlatform();

}  // namespace halvorn
