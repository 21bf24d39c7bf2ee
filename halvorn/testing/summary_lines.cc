/*
 * Splits captured output into lines and cuts each summary line at fixed column offsets into its
 * signature, length and address.
 */
#include "halvorn/testing/summary_lines.h"

#include <gtest/gtest.h>

#include <string_view>

namespace halvorn::testing {

std::vector<SummaryLine> ParseSummaryLines(const std::string& out) {
  // "ACPI: ", the signature and a space, "0x" and the 16 digits of the address, a space.
  constexpr size_t kSignature = 6, kAddress = 11, kLength = 30;
  std::vector<SummaryLine> lines;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view line = std::string_view(out).substr(start, end - start);
    // Stepping past the newline means a trailing newline ends the loop without producing an empty
    // line.
    start = end + 1;
    if (!line.starts_with("ACPI: ") || line.size() <= kLength || line.substr(kAddress, 2) != "0x") {
      ADD_FAILURE() << "not a summary line: " << line;
      continue;
    }
    // The length runs to the next space, or to the end of the line when there is none, because
    // substr clamps its count.
    const std::string_view length = line.substr(kLength, line.find(' ', kLength) - kLength);
    lines.push_back({std::string(line.substr(kSignature, 4)), std::string(length),
                     std::string(line.substr(kAddress, 18))});
  }
  return lines;
}

}  // namespace halvorn::testing
