/*
 * Simulates physical memory behind PhysicalMemory. Put and FailRange only record regions and
 * failing windows. Open hands out descriptors counting up from 1000 unless FailOpen set an error.
 * Map checks the descriptor and the alignment, then fills a fresh zeroed block from every region
 * it overlaps. live_ holds each block until Unmap, and the destructor checks that no mapping or
 * descriptor is left. PutSplitFirmware lays out a two-copy firmware image, and RegistryContents
 * renders the registry as text.
 */
#include "halvorn/testing/fake_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "halvorn/source/registry.h"

namespace halvorn::testing {

FakeMemory::~FakeMemory() {
  EXPECT_EQ(live_.size(), 0u) << "mappings left unmapped";
  EXPECT_TRUE(open_descriptors_.empty()) << "memory device left open";
  // Leftover blocks are freed after the check, so a failing test does not also leak them.
  for (auto& [start, length] : live_) free(const_cast<uint8_t*>(start));
}

void FakeMemory::Put(uint64_t address, std::span<const uint8_t> bytes) {
  regions_.push_back({address, Bytes(bytes.begin(), bytes.end())});
}

void FakeMemory::FailRange(uint64_t address, uint64_t length, int error) {
  failures_.push_back({address, length, error});
}

int FakeMemory::Open() {
  if (open_error_ != 0) {
    errno = open_error_;
    return -1;
  }
  open_descriptors_.push_back(next_descriptor_);
  return next_descriptor_++;
}

const uint8_t* FakeMemory::Map(int descriptor, uint64_t offset, size_t length) {
  // The call is recorded before any check, so rejected calls also appear in map_calls().
  map_calls_.push_back({offset, length});
  if (std::find(open_descriptors_.begin(), open_descriptors_.end(), descriptor) ==
      open_descriptors_.end()) {
    ADD_FAILURE() << "mapping through a descriptor that is not open: " << descriptor;
    errno = EBADF;
    return nullptr;
  }
  if (offset % page_size_ != 0 || length == 0) {
    ADD_FAILURE() << "mapping at offset " << offset << " length " << length;
    errno = EINVAL;
    return nullptr;
  }
  uint64_t end = offset + length;
  for (const Failure& failure : failures_) {
    // Ranges are half-open: a mapping of [0x1000, 0x2000) touches a failure at 0x1FFF of length 1
    // but not one that starts at 0x2000.
    if (offset < failure.address + failure.length && failure.address < end) {
      errno = failure.error;
      return nullptr;
    }
  }

  void* block = nullptr;
  if (posix_memalign(&block, page_size_, length) != 0) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* start = static_cast<uint8_t*>(block);
  std::memset(start, 0, length);
  // Regions are copied in Put order, so a later one overwrites an earlier one. For example,
  // mapping 0x7F000000 for 0x1000 bytes over a 44-byte table at 0x7F000FF0 gives from 0x7F000FF0
  // and to 0x7F001000, so 16 bytes land at start + 0xFF0.
  for (const Region& region : regions_) {
    uint64_t region_end = region.address + region.bytes.size();
    uint64_t from = std::max(offset, region.address);
    uint64_t to = std::min(end, region_end);
    if (from >= to) continue;
    std::memcpy(start + (from - offset), region.bytes.data() + (from - region.address), to - from);
  }
  live_[start] = length;
  return start;
}

void FakeMemory::Unmap(const uint8_t* start, size_t length) {
  auto mapping = live_.find(start);
  if (mapping == live_.end()) {
    ADD_FAILURE() << "unmapping what was never mapped";
    return;
  }
  // A wrong length is reported, but the block is still freed and forgotten.
  EXPECT_EQ(mapping->second, length) << "unmapped with another length than mapped";
  free(const_cast<uint8_t*>(start));
  live_.erase(mapping);
}

void FakeMemory::Close(int descriptor) {
  auto open = std::find(open_descriptors_.begin(), open_descriptors_.end(), descriptor);
  if (open == open_descriptors_.end()) {
    ADD_FAILURE() << "closing a descriptor that is not open: " << descriptor;
    return;
  }
  open_descriptors_.erase(open);
  // A real close may change errno even when it succeeds; this one always does, so that a
  // caller that needs the error of an earlier call must have kept it.
  errno = EBADF;
}

SplitFirmware PutSplitFirmware(FakeMemory& memory, uint64_t rsdp) {
  // Neither half page-aligned; the high XSDT straddles a page boundary.
  uint64_t low = 0x7F000010, high = kHighTables + 0x10;
  // Puts a table at *next and moves *next on by 0x200, so tables of up to 0x200 bytes never
  // overlap.
  auto place = [&memory](uint64_t* next, const Bytes& table) {
    uint64_t address = *next;
    memory.Put(address, table);
    *next += 0x200;
    return address;
  };
  SplitFirmware f;
  f.rsdp = rsdp;
  f.dsdt_low = place(&low, MakeTable("DSDT", 40, Bytes{0x10}));
  f.dsdt_high = place(&high, MakeTable("DSDT", 44, Bytes{0x20}));
  f.facs_low = place(&low, MakeFacs());
  f.facs_high = place(&high, MakeFacs());
  f.fadt_low = place(
      &low, MakeFadt(276, {.firmware_ctrl = uint32_t(f.facs_low), .dsdt = uint32_t(f.dsdt_low)}));
  // The 32-bit fields of the high FADT still lead to the low FACS and DSDT; only its 64-bit fields
  // reach the high copies.
  f.fadt_high = place(&high, MakeFadt(276, {.firmware_ctrl = uint32_t(f.facs_low),
                                            .dsdt = uint32_t(f.dsdt_low),
                                            .x_firmware_ctrl = f.facs_high,
                                            .x_dsdt = f.dsdt_high}));
  f.ssdt_low = place(&low, MakeTable("SSDT", 36));
  f.ssdt_high = place(&high, MakeTable("SSDT", 40));
  f.boot_low = place(&low, MakeTable("BOOT", 40));
  f.apic_high = place(&high, MakeTable("APIC", 44));
  f.rsdt = place(&low, MakeRsdt(std::vector<uint32_t>{uint32_t(f.fadt_low), uint32_t(f.ssdt_low),
                                                      uint32_t(f.boot_low)}));
  // At 0xFF0 into the page, the 60-byte XSDT runs past kHighTables + 0x1000 and so crosses a
  // 4096-byte page boundary.
  high = kHighTables + 0xFF0;
  f.xsdt = place(&high, MakeXsdt(std::vector<uint64_t>{f.fadt_high, f.ssdt_high, f.apic_high}));
  memory.Put(rsdp, MakeRsdp(2, uint32_t(f.rsdt), f.xsdt));
  return f;
}

std::vector<std::string> RegistryContents() {
  std::vector<std::string> contents;
  // Walks indexes from 0 until RegistryEntryAt returns null.
  for (uint32_t index = 0; const RegistryEntry* entry = RegistryEntryAt(index); ++index) {
    contents.push_back(std::string(entry->signature, 4) + " " + std::to_string(entry->instance));
  }
  return contents;
}

}  // namespace halvorn::testing
