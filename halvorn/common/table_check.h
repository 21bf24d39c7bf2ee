// The checks a table's bytes pass: byte sums and checksum verification, the root pointer's
// length and checks, header plausibility and the table's length; and the owned copy of a mapped
// table that the table sources hand out.
#pragma once

#include <cstdint>

#include "halvorn/common/status.h"
#include "halvorn/common/table.h"

namespace halvorn {

// The 8-bit wrapping sum of the bytes; 0 for none.
uint8_t ComputeChecksum(std::span<const uint8_t> bytes);

// Sums the first `length` bytes of the table (bytes beyond its extent count as zero) and
// reports a mismatch as a firmware warning (tbprint, 338). FACS and S3PT are never summed.
// Always returns AE_OK.
StatusCode VerifyTableChecksum(TableBytes table, uint32_t length);

// An RSDP's length: 20 for revisions 0 and 1, its Length field from revision 2 on (but never
// below the 36 bytes that revision's checks cover); 0 when the record is not an RSDP.
uint32_t RsdpLength(TableBytes table);

// AE_OK for an RSDP whose first 20 bytes (36 from revision 2 on) sum to 0; AE_BAD_SIGNATURE when
// it does not start "RSD PTR "; AE_BAD_CHECKSUM on a wrong sum or when the record is too short
// to hold the bytes the sum covers. Prints nothing.
StatusCode ValidateRsdp(TableBytes table);

// The first four bytes as a name segment, with bytes beyond the table read as zero.
bool HasValidSignature(TableBytes table);

// True when the table is an RSDP or has a valid signature and a Length of at least 36; otherwise
// prints why on standard error and returns false. Reads at most the first 8 bytes.
bool IsValidTableHeader(TableBytes table);

// The table's length: its RSDP length or its Length field; 0 (after IsValidTableHeader's
// message) when the table is not plausible.
uint32_t TableLength(TableBytes table);

// Verifies the table's checksum (the RSDP's own checks for an RSDP) and warns about a wrong
// one; always returns AE_OK.
StatusCode CheckTableChecksum(TableBytes table);

// A new owned copy of the mapped table's bytes; AE_NO_MEMORY when it cannot be allocated.
StatusCode CopyTable(TableBytes bytes, TableBuffer* table);

}  // namespace halvorn
