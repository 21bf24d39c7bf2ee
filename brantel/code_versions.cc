#include "brantel/code_versions.h"

#include <cstring>

#include "brantel/channel.h"

namespace brantel {
namespace {

// Within a VersionEntry.
constexpr size_t kLabelOffset = 0;
constexpr size_t kVersionOffset = kCountedStringSize;

// Little-endian load of `width` bytes at `offset`; bytes at or past `limit` read as zero, as they
// would from the zero-filled response buffer.
uint32_t LoadBounded(const uint8_t* bytes, size_t limit, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    if (offset + i < limit) value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

// The per-entry checks: label length at most 20, a NUL at the index given by the version length,
// and no NUL before it. The probe must lie inside the buffer and inside the record; past what was
// received it reads the buffer's zero fill.
bool CheckEntry(const uint8_t* response, size_t received, size_t size, size_t entry) {
  if (entry + kVersionEntrySize > received) return false;
  if (LoadBounded(response, received, entry + kLabelOffset, 2) > kCountedStringChars) return false;
  size_t version_length = LoadBounded(response, received, entry + kVersionOffset, 2);
  size_t chars = entry + kVersionOffset + 2;
  size_t probe = chars + version_length;
  if (probe >= size) return false;
  if (probe - kPayloadOffset >= CodeVersionsRecord::kSize) return false;
  if (response[probe] != 0) return false;
  return memchr(response + chars, 0, version_length) == nullptr;
}

}  // namespace

void CodeVersionsRecord::Fill(const uint8_t* payload, size_t size) {
  bytes_.fill(0);
  memcpy(bytes_.data(), payload, size < kSize ? size : kSize);
}

uint32_t CodeVersionsRecord::EntryCount() const {
  return LoadBounded(bytes_.data(), kSize, kEntryCountOffset - kPayloadOffset, 4);
}

std::string_view CodeVersionsRecord::Chars(size_t offset) const {
  const char* chars = reinterpret_cast<const char*>(bytes_.data() + offset);
  return std::string_view(chars, strnlen(chars, kCountedStringChars));
}

std::string_view CodeVersionsRecord::Label(size_t index) const {
  return Chars(kFirstEntryOffset - kPayloadOffset + index * kVersionEntrySize + kLabelOffset + 2);
}

std::string_view CodeVersionsRecord::Version(size_t index) const {
  return Chars(kFirstEntryOffset - kPayloadOffset + index * kVersionEntrySize + kVersionOffset + 2);
}

bool ValidateCodeVersions(const uint8_t* response, size_t received, size_t size) {
  uint32_t length = LoadBounded(response, received, 8, 4);
  uint32_t count = LoadBounded(response, received, kEntryCountOffset, 4);
  // Unsigned 32-bit on purpose: a length below 73 wraps to a huge quotient that no count matches.
  if (count != (length - kCodeVersionsFixedLength) / kVersionEntrySize) return false;
  if (count > kMaxVersionEntries) return false;
  for (size_t j = 0; j < count; ++j) {
    if (!CheckEntry(response, received, size, kFirstEntryOffset + j * kVersionEntrySize)) {
      return false;
    }
  }
  return true;
}

}  // namespace brantel
