/*
 * Checks a table's bytes with one 8-bit wrapping sum. The ordinary checksum warns and carries on,
 * while the root pointer's check returns a status that depends on its revision. Header
 * plausibility guards the length TableLength reports, and CheckTableChecksum picks between the two
 * kinds of check for a mapped table.
 */
#include "halvorn/common/table_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "halvorn/common/console.h"
#include "halvorn/common/text.h"

namespace halvorn {

uint8_t ComputeChecksum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t byte : bytes) sum = static_cast<uint8_t>(sum + byte);
  return sum;
}

StatusCode VerifyTableChecksum(TableBytes table, uint32_t length) {
  if (HasSignature(table, "FACS") || HasSignature(table, "S3PT")) return AE_OK;

  // Clamping to the table's size sums only the bytes present when the length is larger, and a
  // length of 0 sums nothing, so it never warns.
  uint8_t sum = ComputeChecksum(table.first(std::min<size_t>(length, table.size())));
  if (sum == 0) return AE_OK;

  uint8_t stored = ReadU8(table, header::kChecksum);
  ReportFirmwareWarning(
      "tbprint", 338, "Incorrect checksum in table [%4.4s] - 0x%2.2X, should be 0x%2.2X",
      SignatureText(table), unsigned{stored}, unsigned{static_cast<uint8_t>(stored - sum)});
  return AE_OK;
}

uint32_t RsdpLength(TableBytes table) {
  if (!IsRsdp(table)) return 0;
  if (ReadU8(table, rsdp::kRevision) < 2) return rsdp::kV1Size;
  // From revision 2 on the record holds at least the 36 bytes its extended checksum covers. A
  // smaller Length field would cut a copy short of that Length field itself, so that the copy
  // no longer read as the root pointer it was taken from.
  return std::max(ReadLe32(table, rsdp::kLength), rsdp::kSize);
}

StatusCode ValidateRsdp(TableBytes table) {
  if (!IsRsdp(table)) return AE_BAD_SIGNATURE;
  if (table.size() < rsdp::kV1Size) return AE_BAD_CHECKSUM;
  // Each sum runs only once its bytes are known to be present, and the revision is read only after
  // the first 20 bytes pass, so revisions 0 and 1 ignore bytes 20 to 35.
  if (ComputeChecksum(table.first(rsdp::kV1Size)) != 0) return AE_BAD_CHECKSUM;
  if (ReadU8(table, rsdp::kRevision) < 2) return AE_OK;
  if (table.size() < rsdp::kSize) return AE_BAD_CHECKSUM;
  if (ComputeChecksum(table.first(rsdp::kSize)) != 0) return AE_BAD_CHECKSUM;
  return AE_OK;
}

bool HasValidSignature(TableBytes table) {
  uint8_t segment[4] = {};
  for (size_t i = 0; i < 4; ++i) segment[i] = ReadU8(table, i);
  return IsValidNameSegment(segment);
}

bool IsValidTableHeader(TableBytes table) {
  // The root pointer is let through first because its signature begins "RSD ", and a blank fails
  // the name check.
  if (IsRsdp(table)) return true;
  if (!HasValidSignature(table)) {
    fprintf(stderr, "Table signature (0x%8.8X) is invalid\n", ReadLe32(table, header::kSignature));
    return false;
  }
  const uint32_t length = ReadLe32(table, header::kLength);
  if (length < header::kSize) {
    fprintf(stderr, "Table length (0x%8.8X) is invalid\n", length);
    return false;
  }
  return true;
}

uint32_t TableLength(TableBytes table) {
  if (!IsValidTableHeader(table)) return 0;
  if (IsRsdp(table)) return RsdpLength(table);
  return ReadLe32(table, header::kLength);
}

StatusCode CheckTableChecksum(TableBytes table) {
  const StatusCode status = IsRsdp(table)
                                ? ValidateRsdp(table)
                                : VerifyTableChecksum(table, ReadLe32(table, header::kLength));
  // VerifyTableChecksum returns AE_OK after printing its own warning, so only a failing root
  // pointer reaches this message.
  if (status != AE_OK) {
    fprintf(stderr, "%4.4s: Warning: wrong checksum in table\n", SignatureText(table));
  }
  return AE_OK;
}

StatusCode CopyTable(TableBytes bytes, TableBuffer* table) {
  TableBuffer copy = TableBuffer::Allocate(static_cast<uint32_t>(bytes.size()));
  if (!copy) return AE_NO_MEMORY;
  // *table is replaced only after the copy is complete, and it is left as it was when allocation
  // fails.
  std::memcpy(copy.data.get(), bytes.data(), bytes.size());
  *table = std::move(copy);
  return AE_OK;
}

}  // namespace halvorn
