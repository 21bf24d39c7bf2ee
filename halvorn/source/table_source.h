// The table source: its initialisation, the fetches that every table the dump operations see
// comes through, and the next registered instance of a signature.
#pragma once

#include <cstdint>

#include "halvorn/common/status.h"
#include "halvorn/common/table.h"

namespace halvorn {

// Set once InitTableSource has succeeded; never cleared.
extern bool TablesInitialized;

// Fills the table registry from sysfs (OptCustomizedTables on) or from physical memory, then
// from the dynamic table directory, each directory read once. Run by the fetches while
// TablesInitialized is clear.
StatusCode InitTableSource();

// The name a table is registered under.
struct TableName {
  char signature[4];  // not terminated
  uint32_t instance;
};

// The table registered at `index`: a fresh copy exactly TableLength bytes long, its name and its
// physical address (0 for a sysfs file). AE_LIMIT when there is no table at that index;
// AE_NOT_EXIST, with the name, when the table is registered but no source holds it (a table file
// gone since the listing, a table memory does not show under that instance).
StatusCode FetchTableByIndex(uint32_t index, TableBuffer* table, TableName* name,
                             uint64_t* address);

// Instance `instance` of the table with this 4-character signature (not terminated), and its
// address. A table listed from a table directory is read from its own file there; any other
// (from memory, or an instance nobody registered) from the main source, then the dynamic
// directory, where a directory holds what its listing held. AE_LIMIT when no source holds such
// an instance and none is registered; AE_NOT_EXIST when one is registered but no source holds it.
StatusCode FetchTableBySignature(const char* signature, uint32_t instance, TableBuffer* table,
                                 uint64_t* address);

// The table at a physical address, read through the memory device in either mode.
StatusCode FetchTableAtAddress(uint64_t address, TableBuffer* table);

// The lowest instance of the signature registered above `after`; false when there is none.
bool NextTableInstance(const char* signature, uint32_t after, uint32_t* next);

}  // namespace halvorn
