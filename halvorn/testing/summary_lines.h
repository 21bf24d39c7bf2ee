// Test helpers: halvorn's summary lines read back column by column.
#pragma once

#include <string>
#include <vector>

namespace halvorn::testing {

// The columns of one summary line that tests compare.
struct SummaryLine {
  std::string signature;  // the four characters after "ACPI: "
  std::string length;     // the Length column, "000024"
  std::string address;    // the address column, "0x0000000140000010"
};

// Each line of `out`, which must hold nothing but summary lines, in order
// ("ACPI: SIGN 0x<16 hex digits> <Length> ...", the newline after the last optional). A line of
// another form fails the running test and is left out.
std::vector<SummaryLine> ParseSummaryLines(const std::string& out);

}  // namespace halvorn::testing
