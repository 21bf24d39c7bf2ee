// What the drivers over halvorn's simulated physical memory share.
#pragma once

namespace fuzz {

// The simulated memory reports misuse (a mapping left behind, an unmap of the wrong length) as
// a GoogleTest failure; from this call on, such a failure is a finding.
void ReportTestFailuresAsFindings();

}  // namespace fuzz
