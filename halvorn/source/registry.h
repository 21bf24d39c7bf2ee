// The table registry: every table the table source can deliver, as (signature, instance), in
// the order initialisation found them. That order is the index order of FetchTableByIndex.
#pragma once

#include <cstdint>

#include "halvorn/common/status.h"

namespace halvorn {

// One registered table.
struct RegistryEntry {
  uint32_t instance;
  char signature[4];  // not terminated
  // For a table file listed from a table directory: that directory (the lister's text, which
  // must outlive the registry), the instance its file name gives (it differs from `instance`
  // when registration renumbered it), and the listed name when that is not the name built from
  // the signature and that instance ("SSDT01", "SSDT0"; owned by the registry), else null. Null,
  // 0 and null for a table found in memory.
  const char* directory;
  uint32_t file_instance;
  const char* file_name;
};

// One slot of the registry's hash index (registry.cc).
struct RegistrySlot;

// The entries in registration order, and the index that finds an entry by (signature,
// instance), an entry by its directory and file instance, and the highest instance of a
// signature, each in constant time. Process-global; entries are only ever appended, and the
// registry owns them until the program exits. Only `count` is for readers; the rest is the
// registry's own.
struct TableRegistryList {
  RegistryEntry* entries;  // `count` of them, room for `capacity`
  uint32_t count;
  uint32_t capacity;
  RegistrySlot* slots;  // open addressing; `slot_count` is a power of two, or 0
  uint32_t slot_count;
  uint32_t slots_used;
  uint32_t* by_name;       // entry indexes sorted by (signature, instance), built on demand
  uint32_t by_name_count;  // the entries it covers; stale when below `count`
};
extern TableRegistryList TableRegistry;

// Appends (signature, instance). When the signature already carries that instance, the new
// entry takes one above the highest instance of the signature instead, with a warning on
// stderr unless the requested instance was 0. `directory` names the table directory a listed
// file came from (null for a table in memory), which the entry refers to; `file_name` is its
// listed name when that differs from the name built from the signature and the requested
// instance (the registry keeps a copy), else null. AE_NO_MEMORY (registry unchanged) when
// there is no memory for the entry; AE_OK otherwise. Amortised constant time.
StatusCode RegisterTable(const char* signature, uint32_t instance, const char* directory = nullptr,
                         const char* file_name = nullptr);

// The entry at `index` in registration order, or null past the end. Entries handed out stay
// valid until the next registration.
const RegistryEntry* RegistryEntryAt(uint32_t index);

// The entry registered as (signature, instance), or null; the first one, should a renumbering
// past the highest 32-bit instance have repeated one.
const RegistryEntry* FindRegistryEntry(const char* signature, uint32_t instance);

// The first entry listed from `directory` (the pointer the lister passed) whose file name
// gives (signature, file_instance), or null.
const RegistryEntry* FindListedTable(const char* directory, const char* signature,
                                     uint32_t file_instance);

// The lowest instance of the signature registered above `after`, or false when there is none.
// Logarithmic once the registry has stopped growing.
bool NextRegisteredInstance(const char* signature, uint32_t after, uint32_t* next);

// For tests only: releases every entry and empties the registry.
void ClearTableRegistry();

}  // namespace halvorn
