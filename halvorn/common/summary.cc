#include "halvorn/common/summary.h"

#include <cstdio>

#include "halvorn/common/console.h"
#include "halvorn/common/number.h"
#include "halvorn/common/table_check.h"

namespace halvorn {
namespace {

// Copies `width` bytes at `offset` out of the table (bytes beyond it read as NUL) and
// replaces each byte before the first NUL that is not printable ASCII with '?'. `field` has
// room for width + 1 bytes, so the copy is always terminated.
void CopySanitized(TableBytes table, size_t offset, size_t width, char* field) {
  bool ended = false;
  for (size_t i = 0; i < width; ++i) {
    uint8_t c = ReadU8(table, offset + i);
    ended = ended || c == '\0';
    field[i] = static_cast<char>(!ended && (c < 0x20 || c > 0x7E) ? '?' : c);
  }
  field[width] = '\0';
}

}  // namespace

SummaryText FormatTableSummary(uint64_t address, TableBytes table) {
  const uint32_t high = UpperHalf(address);
  const uint32_t low = LowerHalf(address);
  SummaryText line;

  // The FACS has no common header: only its signature and length are shown, unexamined.
  if (HasSignature(table, "FACS")) {
    snprintf(line.text, sizeof line.text, "%-4.4s 0x%8.8X%8.8X %06X", SignatureText(table), high, low,
             ReadLe32(table, header::kLength));
    return line;
  }

  if (IsRsdp(table)) {
    char oem_id[7];
    CopySanitized(table, rsdp::kOemId, 6, oem_id);
    // Revisions 0 and 1 arrive as the 20 bytes copied, without a Length field to show.
    snprintf(line.text, sizeof line.text, "RSDP 0x%8.8X%8.8X %06X (v%.2d %-6.6s)", high, low,
             RsdpLength(table), ReadU8(table, rsdp::kRevision), oem_id);
    return line;
  }

  char signature[5];
  char oem_id[7];
  char oem_table_id[9];
  char creator_id[5];
  CopySanitized(table, header::kSignature, 4, signature);
  CopySanitized(table, header::kOemId, 6, oem_id);
  CopySanitized(table, header::kOemTableId, 8, oem_table_id);
  CopySanitized(table, header::kCreatorId, 4, creator_id);
  snprintf(line.text, sizeof line.text, "%-4.4s 0x%8.8X%8.8X %06X (v%.2d %-6.6s %-8.8s %08X %-4.4s %08X)",
           signature, high, low, ReadLe32(table, header::kLength), ReadU8(table, header::kRevision),
           oem_id, oem_table_id, ReadLe32(table, header::kOemRevision), creator_id,
           ReadLe32(table, header::kCreatorRevision));
  return line;
}

void PrintTableSummary(uint64_t address, TableBytes table) {
  ReportInfo("%s", FormatTableSummary(address, table).text);
}

}  // namespace halvorn
