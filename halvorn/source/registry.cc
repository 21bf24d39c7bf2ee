#include "halvorn/source/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "halvorn/common/memory.h"

namespace halvorn {

// What a slot of the index holds, by the kind of its key.
enum class SlotKind : uint8_t {
  kFree = 0,
  kEntry,      // (signature, instance) -> index of the entry registered so
  kFile,       // (directory, signature, file instance) -> index of the first entry listed so
  kSignature,  // (signature) -> the highest instance registered for it
};

struct RegistrySlot {
  const char* directory;
  uint32_t instance;
  uint32_t value;
  char signature[4];
  SlotKind kind;
};

TableRegistryList TableRegistry = {};

namespace {

constexpr uint32_t kFirstCapacity = 16;
// Each registration adds at most one key of each kind.
constexpr uint32_t kKeysPerEntry = 3;

struct Key {
  SlotKind kind;
  const char* signature;
  uint32_t instance;
  const char* directory;
};

uint32_t SignatureBits(const char* signature) {
  uint32_t bits;
  std::memcpy(&bits, signature, 4);
  return bits;
}

uint64_t Hash(const Key& key) {
  uint64_t hash = static_cast<uint64_t>(key.kind);
  hash = hash * 0x9E3779B97F4A7C15 + SignatureBits(key.signature);
  hash = hash * 0x9E3779B97F4A7C15 + key.instance;
  hash = hash * 0x9E3779B97F4A7C15 + reinterpret_cast<uintptr_t>(key.directory);
  hash ^= hash >> 31;
  hash *= 0xBF58476D1CE4E5B9;
  return hash ^ (hash >> 29);
}

bool Matches(const RegistrySlot& slot, const Key& key) {
  return slot.kind == key.kind && slot.instance == key.instance &&
         slot.directory == key.directory && std::memcmp(slot.signature, key.signature, 4) == 0;
}

// The slot holding `key`, or the free slot where it belongs. The index always has a free slot.
RegistrySlot* Probe(RegistrySlot* slots, uint32_t slot_count, const Key& key) {
  const uint32_t mask = slot_count - 1;
  for (uint32_t at = static_cast<uint32_t>(Hash(key)) & mask;; at = (at + 1) & mask) {
    RegistrySlot& slot = slots[at];
    if (slot.kind == SlotKind::kFree || Matches(slot, key)) return &slot;
  }
}

const RegistrySlot* Lookup(const Key& key) {
  if (TableRegistry.slot_count == 0) return nullptr;
  const RegistrySlot* slot = Probe(TableRegistry.slots, TableRegistry.slot_count, key);
  return slot->kind == SlotKind::kFree ? nullptr : slot;
}

// Stores `value` under `key`; a key already present keeps its value unless `replace`.
void Store(const Key& key, uint32_t value, bool replace) {
  RegistrySlot* slot = Probe(TableRegistry.slots, TableRegistry.slot_count, key);
  if (slot->kind != SlotKind::kFree) {
    if (replace) slot->value = value;
    return;
  }
  *slot = {key.directory, key.instance, value, {}, key.kind};
  std::memcpy(slot->signature, key.signature, 4);
  TableRegistry.slots_used++;
}

// Room for one more entry and its keys, the index at most half full. False, with the registry
// as it was, when memory runs out.
bool Reserve() {
  TableRegistryList& registry = TableRegistry;
  if (registry.count == registry.capacity) {
    const size_t capacity = registry.capacity ? size_t{registry.capacity} * 2 : kFirstCapacity;
    if (capacity > UINT32_MAX) return false;
    auto* entries = static_cast<RegistryEntry*>(AllocateCleared(capacity * sizeof(RegistryEntry)));
    if (!entries) return false;
    if (registry.count) std::memcpy(entries, registry.entries, registry.count * sizeof *entries);
    ReleaseMemory(registry.entries);
    registry.entries = entries;
    registry.capacity = static_cast<uint32_t>(capacity);
  }

  const size_t needed = (size_t{registry.slots_used} + kKeysPerEntry) * 2;
  if (needed <= registry.slot_count) return true;
  size_t slot_count = registry.slot_count ? size_t{registry.slot_count} : kFirstCapacity * 4;
  while (slot_count < needed) slot_count *= 2;
  if (slot_count > UINT32_MAX) return false;
  auto* slots = static_cast<RegistrySlot*>(AllocateCleared(slot_count * sizeof(RegistrySlot)));
  if (!slots) return false;
  for (uint32_t i = 0; i < registry.slot_count; ++i) {
    const RegistrySlot& slot = registry.slots[i];
    if (slot.kind == SlotKind::kFree) continue;
    const Key key = {slot.kind, slot.signature, slot.instance, slot.directory};
    *Probe(slots, static_cast<uint32_t>(slot_count), key) = slot;
  }
  ReleaseMemory(registry.slots);
  registry.slots = slots;
  registry.slot_count = static_cast<uint32_t>(slot_count);
  return true;
}

char* CopyName(const char* name) {
  const size_t size = std::strlen(name) + 1;
  auto* copy = static_cast<char*>(AllocateCleared(size));
  if (copy) std::memcpy(copy, name, size);
  return copy;
}

// Orders entry indexes by signature (raw bytes), then instance, then registration.
bool ByName(uint32_t a, uint32_t b) {
  const RegistryEntry& left = TableRegistry.entries[a];
  const RegistryEntry& right = TableRegistry.entries[b];
  const int signature = std::memcmp(left.signature, right.signature, 4);
  if (signature != 0) return signature < 0;
  if (left.instance != right.instance) return left.instance < right.instance;
  return a < b;
}

// Brings the sorted list of entries up to date; false when there is no memory for it.
bool SortByName() {
  TableRegistryList& registry = TableRegistry;
  if (registry.by_name && registry.by_name_count == registry.count) return true;
  ReleaseMemory(registry.by_name);
  registry.by_name_count = 0;
  registry.by_name = static_cast<uint32_t*>(AllocateCleared(registry.count * sizeof(uint32_t)));
  if (!registry.by_name) return false;
  for (uint32_t i = 0; i < registry.count; ++i) registry.by_name[i] = i;
  std::sort(registry.by_name, registry.by_name + registry.count, ByName);
  registry.by_name_count = registry.count;
  return true;
}

}  // namespace

StatusCode RegisterTable(const char* signature, uint32_t instance, const char* directory,
                         const char* file_name) {
  char* name = file_name ? CopyName(file_name) : nullptr;
  if ((file_name && !name) || !Reserve()) {
    ReleaseMemory(name);
    return AE_NO_MEMORY;
  }

  const RegistrySlot* highest = Lookup({SlotKind::kSignature, signature, 0, nullptr});
  const bool clash = Lookup({SlotKind::kEntry, signature, instance, nullptr}) != nullptr;
  // Instances compare as unsigned numbers; one past the highest 32-bit instance wraps to 0.
  const uint32_t registered = clash ? highest->value + 1 : instance;

  const uint32_t index = TableRegistry.count++;
  RegistryEntry& entry = TableRegistry.entries[index];
  entry = {registered, {}, directory, directory ? instance : 0, name};
  std::memcpy(entry.signature, signature, 4);
  Store({SlotKind::kEntry, signature, registered, nullptr}, index, false);
  if (directory) Store({SlotKind::kFile, signature, instance, directory}, index, false);
  if (!highest || registered > highest->value) {
    Store({SlotKind::kSignature, signature, 0, nullptr}, registered, true);
  }

  if (clash && instance != 0) {
    fprintf(stderr, "%4.4s: Warning unmatched table instance %d, expected %d\n", signature,
            static_cast<int>(instance), static_cast<int>(registered));
  }
  return AE_OK;
}

const RegistryEntry* RegistryEntryAt(uint32_t index) {
  return index < TableRegistry.count ? &TableRegistry.entries[index] : nullptr;
}

const RegistryEntry* FindRegistryEntry(const char* signature, uint32_t instance) {
  const RegistrySlot* slot = Lookup({SlotKind::kEntry, signature, instance, nullptr});
  return slot ? &TableRegistry.entries[slot->value] : nullptr;
}

const RegistryEntry* FindListedTable(const char* directory, const char* signature,
                                     uint32_t file_instance) {
  const RegistrySlot* slot = Lookup({SlotKind::kFile, signature, file_instance, directory});
  return slot ? &TableRegistry.entries[slot->value] : nullptr;
}

bool NextRegisteredInstance(const char* signature, uint32_t after, uint32_t* next) {
  const RegistrySlot* highest = Lookup({SlotKind::kSignature, signature, 0, nullptr});
  if (!highest || highest->value <= after) return false;
  if (SortByName()) {
    // The first entry above (signature, after); the highest instance lies above, so it is one
    // of the signature's.
    const uint32_t* begin = TableRegistry.by_name;
    const uint32_t* end = begin + TableRegistry.count;
    const uint32_t* found = std::partition_point(begin, end, [&](uint32_t index) {
      const RegistryEntry& entry = TableRegistry.entries[index];
      const int order = std::memcmp(entry.signature, signature, 4);
      return order < 0 || (order == 0 && entry.instance <= after);
    });
    *next = TableRegistry.entries[*found].instance;
    return true;
  }
  // Without memory for the sorted list: one pass over the entries.
  *next = highest->value;
  for (uint32_t i = 0; i < TableRegistry.count; ++i) {
    const RegistryEntry& entry = TableRegistry.entries[i];
    if (std::memcmp(entry.signature, signature, 4) != 0 || entry.instance <= after) continue;
    if (entry.instance < *next) *next = entry.instance;
  }
  return true;
}

void ClearTableRegistry() {
  for (uint32_t i = 0; i < TableRegistry.count; ++i) {
    ReleaseMemory(const_cast<char*>(TableRegistry.entries[i].file_name));
  }
  ReleaseMemory(TableRegistry.entries);
  ReleaseMemory(TableRegistry.slots);
  ReleaseMemory(TableRegistry.by_name);
  TableRegistry = {};
}

}  // namespace halvorn
