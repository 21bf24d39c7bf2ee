/*
 * Pins the summary text to exact strings for ordinary tables, FACS and RSDP records. It then
 * checks that formatting leaves its input bytes unchanged, that printing adds the "ACPI: " prefix
 * and a newline on standard output only, and that a truncated record formats like its zero-padded
 * whole. The table-driven tests walk arrays of SummaryCase rows and tag each failed comparison
 * with the row's label.
 */
#include "halvorn/common/summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "halvorn/common/console.h"
#include "halvorn/testing/capture.h"
#include "halvorn/testing/tables.h"

namespace halvorn {
namespace {

using namespace std::string_literals;
using testing::Bytes;
using testing::MakeFacs;
using testing::MakeRsdp;
using testing::MakeTable;
using testing::Prefix;
using testing::PutText;

// One row: a label for the failure message, the address passed in, the record bytes and the exact
// text expected.
struct SummaryCase {
  const char* what;
  uint64_t address;
  Bytes record;
  std::string expected;
};

// The rows fix the widths: sixteen hex digits of address, at least six of length (0x1000000 takes
// seven), at least two decimal digits of revision (v255), and identifier columns of six, eight and
// four. Control bytes and bytes from 0x7F up become ?, blank and ~ stay as they are, and a NUL
// ends a field, so whatever follows it shows as padding.
TEST(FormatTableSummary, FullHeaderForm) {
  const SummaryCase cases[] = {
      {"file table", 0, MakeTable({}),
       "APIC 0x0000000000000000 0000BC (v03 OEMXYZ TABLE001 01072009 CRTR 00010013)"},
      {"upper address half", 0x100000000, MakeTable({}),
       "APIC 0x0000000100000000 0000BC (v03 OEMXYZ TABLE001 01072009 CRTR 00010013)"},
      {"both halves", 0xFEDCBA9876543210, MakeTable({}),
       "APIC 0xFEDCBA9876543210 0000BC (v03 OEMXYZ TABLE001 01072009 CRTR 00010013)"},
      {"small length", 0, MakeTable({.length = 0x24}),
       "APIC 0x0000000000000000 000024 (v03 OEMXYZ TABLE001 01072009 CRTR 00010013)"},
      {"length of 16 MiB", 0, MakeTable({.length = 0x1000000}),
       "APIC 0x0000000000000000 1000000 (v03 OEMXYZ TABLE001 01072009 CRTR 00010013)"},
      {"widest length", 0, MakeTable({.length = 0xFFFFFFFF}),
       "APIC 0x0000000000000000 FFFFFFFF (v03 OEMXYZ TABLE001 01072009 CRTR 00010013)"},
      {"revision 0", 0, MakeTable({.revision = 0}),
       "APIC 0x0000000000000000 0000BC (v00 OEMXYZ TABLE001 01072009 CRTR 00010013)"},
      {"revision 255", 0, MakeTable({.revision = 255}),
       "APIC 0x0000000000000000 0000BC (v255 OEMXYZ TABLE001 01072009 CRTR 00010013)"},
      {"short identifiers are padded", 0,
       MakeTable({.oem_id = "AB", .oem_table_id = "T", .creator_id = ""}),
       "APIC 0x0000000000000000 0000BC (v03 AB     T        01072009      00010013)"},
      {"revisions print all eight digits", 0,
       MakeTable({.oem_revision = 0xFFFFFFFF, .creator_revision = 0}),
       "APIC 0x0000000000000000 0000BC (v03 OEMXYZ TABLE001 FFFFFFFF CRTR 00000000)"},
      {"non-printables become ?", 0,
       MakeTable({.signature = "S\x01T\xFF",
                  .oem_id = "A\tB\x80\x7F\x1F",
                  .oem_table_id = "\nTABLE\x1B ",
                  .creator_id = "~ \x20\x7F"}),
       "S?T? 0x0000000000000000 0000BC (v03 A?B??? ?TABLE?  01072009 ~  ? 00010013)"},
      {"a NUL ends the field", 0, MakeTable({.oem_id = "A\0\t\x80"s, .oem_table_id = "\0\x01"s}),
       "APIC 0x0000000000000000 0000BC (v03 A               01072009 CRTR 00010013)"},
  };
  for (const SummaryCase& c : cases) {
    EXPECT_EQ(std::string(FormatTableSummary(c.address, c.record).text), c.expected) << c.what;
  }
}

// The FACS form stops after the length, which lies within the first eight bytes. The RSDP form
// shows 20 (0x14) below revision 2, whatever its Length says. The last record's eighth byte is !
// rather than a blank, so it takes the full header form, with "PTR!" read as the little-endian
// length 0x21525450.
TEST(FormatTableSummary, FacsAndRsdpForms) {
  const SummaryCase cases[] = {
      {"FACS", 0x7FFE0000, MakeFacs(64), "FACS 0x000000007FFE0000 000040"},
      {"FACS record of eight bytes", 0, Prefix(MakeFacs(0x1000), 8),
       "FACS 0x0000000000000000 001000"},
      {"RSDP revision 0 ignores its Length field", 0xF0000,
       MakeRsdp({.revision = 0, .length = 0x24, .size = 36}),
       "RSDP 0x00000000000F0000 000014 (v00 OEMXYZ)"},
      {"RSDP revision 1 shows the 20 bytes copied", 0xF0000,
       MakeRsdp({.revision = 1, .length = 0x24, .size = 20}),
       "RSDP 0x00000000000F0000 000014 (v01 OEMXYZ)"},
      {"RSDP revision 2 shows its Length field", 0xF0000, MakeRsdp({.revision = 2, .length = 0x24}),
       "RSDP 0x00000000000F0000 000024 (v02 OEMXYZ)"},
      {"RSDP with a longer Length", 0x100000000, MakeRsdp({.revision = 4, .length = 0x1234}),
       "RSDP 0x0000000100000000 001234 (v04 OEMXYZ)"},
      {"RSDP OEM ID sanitised and padded", 0, MakeRsdp({.oem_id = "A\x01"}),
       "RSDP 0x0000000000000000 000024 (v02 A?    )"},
      {"a blank missing from the RSDP signature", 0,
       [] {
         Bytes record = MakeTable({.signature = "RSD "});
         PutText(record, 4, 4, "PTR!");
         return record;
       }(),
       "RSD  0x0000000000000000 21525450 (v03 OEMXYZ TABLE001 01072009 CRTR 00010013)"},
  };
  for (const SummaryCase& c : cases) {
    EXPECT_EQ(std::string(FormatTableSummary(c.address, c.record).text), c.expected) << c.what;
  }
}

// These records hold bytes that would print as ?, so an equal copy afterwards shows the
// substitution happens only in the returned text.
TEST(FormatTableSummary, LeavesTheRecordAlone) {
  for (const Bytes& record : {MakeTable({.signature = "\x01\x02\x03\x04", .oem_id = "\t\t"}),
                              MakeRsdp({.oem_id = "\x7F\x80\x81"})}) {
    Bytes copy = record;
    FormatTableSummary(0, copy);
    EXPECT_EQ(copy, record);
  }
}

TEST(PrintTableSummary, WritesOneInformationLine) {
  InitializeConsole();
  testing::OutputCapture capture;
  // Two calls give two lines in call order, the FACS one in its short form.
  PrintTableSummary(0x7FFE1000, MakeTable({.signature = "FACP", .length = 0x114, .revision = 6}));
  PrintTableSummary(0, MakeFacs(64));
  auto output = capture.Finish();
  EXPECT_EQ(output.out,
            "ACPI: FACP 0x000000007FFE1000 000114 (v06 OEMXYZ TABLE001 01072009 CRTR 00010013)\n"
            "ACPI: FACS 0x0000000000000000 000040\n");
  EXPECT_EQ(output.err, "");
}

// Every prefix of a record reads as if the missing bytes were zero, and never beyond.
TEST(FormatTableSummary, EveryPrefixStaysInsideTheRecord) {
  for (const testing::RecordForm& form : testing::RecordForms()) {
    testing::ForEachPrefix(form, [](const Bytes& prefix, const Bytes& padded) {
      // Only the bytes differ between the two calls, so equal text shows a short record is never
      // read past its end.
      EXPECT_STREQ(FormatTableSummary(0x1000, prefix).text, FormatTableSummary(0x1000, padded).text);
    });
  }
}

}  // namespace
}  // namespace halvorn
