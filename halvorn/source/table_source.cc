#include "halvorn/source/table_source.h"

#include <cstring>

#include "halvorn/common/settings.h"
#include "halvorn/common/table_check.h"
#include "halvorn/source/firmware.h"
#include "halvorn/source/physmem.h"
#include "halvorn/source/platform.h"
#include "halvorn/source/registry.h"
#include "halvorn/source/table_directory.h"

namespace halvorn {

bool TablesInitialized = false;

StatusCode InitTableSource() {
  StatusCode status =
      OptCustomizedTables ? ListTableDirectory(Platform.tables_path) : LoadFirmwareTables();
  // To the callers AE_LIMIT means "no table at that place": firmware that could not be loaded
  // (no XSDT or FADT, or an absent root table to walk) must not pass for an empty one.
  if (status == AE_LIMIT) return AE_NOT_FOUND;
  if (status != AE_OK) return status;
  if (OptDynamicTables) {
    status = ListTableDirectory(Platform.dynamic_tables_path);
    if (status != AE_OK) return status;
  }
  TablesInitialized = true;
  return AE_OK;
}

namespace {

StatusCode EnsureInitialized() { return TablesInitialized ? AE_OK : InitTableSource(); }

StatusCode ReadListedTable(const RegistryEntry& entry, TableBuffer* table, uint64_t* address) {
  return ReadTableFile(entry.directory, entry.signature, entry.file_instance, entry.file_name,
                       table, address);
}

// The table file a directory's listing held for (signature, instance); AE_LIMIT when it held
// none.
StatusCode ReadFromDirectory(const char* directory, const char* signature, uint32_t instance,
                             TableBuffer* table, uint64_t* address) {
  const RegistryEntry* file = FindListedTable(directory, signature, instance);
  if (!file) return AE_LIMIT;
  return ReadListedTable(*file, table, address);
}

// A table that has no file of its own: the main source, then the dynamic directory when the
// main source has no such table (other failures are final).
StatusCode FetchFromSources(const char* signature, uint32_t instance, TableBuffer* table,
                            uint64_t* address) {
  StatusCode status =
      OptCustomizedTables
          ? ReadFromDirectory(Platform.tables_path, signature, instance, table, address)
          : FetchTableFromMemory(signature, instance, table, address);
  if (status != AE_LIMIT || !OptDynamicTables) return status;
  return ReadFromDirectory(Platform.dynamic_tables_path, signature, instance, table, address);
}

StatusCode FetchRegistered(const RegistryEntry& entry, TableBuffer* table, uint64_t* address) {
  if (entry.directory) return ReadListedTable(entry, table, address);
  StatusCode status = FetchFromSources(entry.signature, entry.instance, table, address);
  return status == AE_LIMIT ? AE_NOT_EXIST : status;
}

}  // namespace

StatusCode FetchTableByIndex(uint32_t index, TableBuffer* table, TableName* name,
                             uint64_t* address) {
  *table = TableBuffer();
  StatusCode status = EnsureInitialized();
  if (status != AE_OK) return status;
  const RegistryEntry* entry = RegistryEntryAt(index);
  if (!entry) return AE_LIMIT;
  std::memcpy(name->signature, entry->signature, 4);
  name->instance = entry->instance;
  // By its name, as -n fetches it: should renumbering past the highest 32-bit instance have
  // repeated a name, the first table of that name answers for each.
  return FetchTableBySignature(entry->signature, entry->instance, table, address);
}

StatusCode FetchTableBySignature(const char* signature, uint32_t instance, TableBuffer* table,
                                 uint64_t* address) {
  *table = TableBuffer();
  StatusCode status = EnsureInitialized();
  if (status != AE_OK) return status;
  const RegistryEntry* entry = FindRegistryEntry(signature, instance);
  if (entry) return FetchRegistered(*entry, table, address);
  return FetchFromSources(signature, instance, table, address);
}

StatusCode FetchTableAtAddress(uint64_t address, TableBuffer* table) {
  *table = TableBuffer();
  StatusCode status = EnsureInitialized();
  if (status != AE_OK) return status;
  if (address == 0) return AE_BAD_ADDRESS;
  PhysicalMapping mapping;
  status = MapFirmwareTable(address, {}, &mapping);
  if (status != AE_OK) return status;
  return CopyTable(mapping.bytes(), table);
}

bool NextTableInstance(const char* signature, uint32_t after, uint32_t* next) {
  return NextRegisteredInstance(signature, after, next);
}

}  // namespace halvorn
