/*
 * Drives the checks with records from the testing helpers and captures output per case, so each
 * message is compared exactly on its own stream. The tests cover header plausibility and the
 * length that follows from it, which checksum failures warn and where, and the wrapping sum. They
 * also cover the root pointer's length and validation by revision, and reads of every truncated
 * record.
 */
#include "halvorn/common/table_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "halvorn/common/console.h"
#include "halvorn/testing/capture.h"
#include "halvorn/testing/tables.h"

namespace halvorn {
namespace {

using testing::Bytes;
using testing::FixChecksum;
using testing::MakeFacs;
using testing::MakeRsdp;
using testing::MakeTable;
using testing::PutText;

// The signatures in the messages are the first four bytes read little-endian, so "facp" shows as
// 0x70636166. A ! passes the name check, but lower case and blanks do not.
TEST(TableCheck, HeaderPlausibility) {
  struct Case {
    const char* name;
    Bytes table;
    bool plausible;
    uint32_t length;
    std::string err;
  } cases[] = {
      {"table", MakeTable("DSDT", 40), true, 40, ""},
      {"name with !", MakeTable("AB_!", 36), true, 36, ""},
      {"rsdp rev 0", MakeRsdp(0, 0, 0), true, 20, ""},
      {"rsdp rev 2", MakeRsdp(2, 0, 0), true, 36, ""},
      {"lower case", MakeTable("facp", 36), false, 0, "Table signature (0x70636166) is invalid\n"},
      {"blank", MakeTable("SSD ", 36), false, 0, "Table signature (0x20445353) is invalid\n"},
      {"length 35", MakeTable("DSDT", 35), false, 0, "Table length (0x00000023) is invalid\n"},
  };
  InitializeConsole();
  for (const Case& c : cases) {
    testing::OutputCapture capture;
    EXPECT_EQ(IsValidTableHeader(c.table), c.plausible) << c.name;
    EXPECT_EQ(TableLength(c.table), c.length) << c.name;
    // IsValidTableHeader and TableLength each print the rejection, so the error text is expected
    // twice.
    EXPECT_EQ(capture.Finish().err, c.err + c.err) << c.name;
  }
}

TEST(TableCheck, ChecksumWarnings) {
  Bytes bad_table = MakeTable("SSDT", 40);
  // Byte 9 is the stored checksum. Flipping its low bit moves the sum off zero by one in either
  // direction, so the expected value printed is the original byte, bad_table[9] ^ 1.
  bad_table[9] ^= 1;
  Bytes bad_rsdp = MakeRsdp(0, 0, 0);
  bad_rsdp[8] += 1;
  // The firmware warning names the stored and the expected checksum.
  char warning[160];
  snprintf(warning, sizeof warning,
           "Firmware Warning (ACPI): Incorrect checksum in table [SSDT] - 0x%2.2X, should be "
           "0x%2.2X (20211217/tbprint-338)\n",
           bad_table[9], bad_table[9] ^ 1);
  // An ordinary table's warning goes to standard output and the root pointer's complaint to
  // standard error.
  struct Case {
    const char* name;
    Bytes table;
    std::string out, err;
  } cases[] = {
      {"good table", MakeTable("SSDT", 40), "", ""},
      {"good rsdp", MakeRsdp(2, 0, 0), "", ""},
      {"bad table", bad_table, warning, ""},
      {"bad rsdp", bad_rsdp, "", "RSD : Warning: wrong checksum in table\n"},
  };
  InitializeConsole();
  for (const Case& c : cases) {
    testing::OutputCapture capture;
    EXPECT_EQ(CheckTableChecksum(c.table), AE_OK) << c.name;
    auto result = capture.Finish();
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

TEST(VerifyTableChecksum, WarnsOnlyAboutAWrongSum) {
  // Stored checksum 0x10, balanced by a payload byte; the faulty variants sum to 0x05.
  Bytes sound = MakeTable({.length = 48, .size = 48});
  sound[9] = 0x10;
  FixChecksum(sound, 40, 48);
  Bytes wrong = sound;
  wrong[40] = static_cast<uint8_t>(wrong[40] + 5);
  Bytes trailing = sound;
  // The extra byte sits at offset 48, so it counts only when the length passed is 49.
  trailing.push_back(0x05);
  Bytes facs = MakeFacs(64);
  Bytes s3pt = MakeFacs(64);
  PutText(s3pt, 0, 4, "S3PT");
  const std::string warning =
      "Firmware Warning (ACPI): Incorrect checksum in table [APIC] - 0x10, should be 0x0B"
      " (20211217/tbprint-338)\n";

  struct Case {
    const char* what;
    Bytes record;
    uint32_t length;
    std::string expected;
  };
  // A length of 0x1000 is cut back to the 48 bytes present, and a length of 0 sums nothing, so
  // even the wrong record passes then.
  const Case cases[] = {
      {"sound table", sound, 48, ""},
      {"wrong sum", wrong, 48, warning},
      {"only `length` bytes are summed", trailing, 48, ""},
      {"a byte within the length counts", trailing, 49, warning},
      {"length beyond the record", sound, 0x1000, ""},
      {"length 0", wrong, 0, ""},
      {"FACS is never summed", facs, 64, ""},
      {"S3PT is never summed", s3pt, 64, ""},
  };
  InitializeConsole();
  for (const Case& c : cases) {
    testing::OutputCapture capture;
    EXPECT_EQ(VerifyTableChecksum(c.record, c.length), AE_OK) << c.what;
    EXPECT_EQ(capture.Finish().out, c.expected) << c.what;
  }
}

TEST(ComputeChecksum, WrapsModulo256) {
  struct Case {
    Bytes bytes;
    uint8_t sum;
  };
  const Case cases[] = {
      {{}, 0}, {{1, 2, 3}, 6}, {{0xFF, 0x02}, 1}, {Bytes(256, 1), 0}, {Bytes(255, 1), 255},
  };
  // A carry out of the top of the byte is dropped: 0xFF + 0x02 = 0x101 gives 1, and 256 ones give
  // 0. A failure names the input size.
  for (const Case& c : cases) EXPECT_EQ(ComputeChecksum(c.bytes), c.sum) << c.bytes.size();
}

TEST(RsdpLength, FollowsTheRevision) {
  struct Case {
    const char* what;
    Bytes record;
    uint32_t length;
  };
  // Revision 1 gives 20 even with 36 bytes and a Length of 0x40 present. A record whose eighth
  // byte is not a blank is no root pointer and gives 0.
  const Case cases[] = {
      {"revision 0", MakeRsdp({.revision = 0, .length = 0x40, .size = 20}), 20},
      {"revision 1", MakeRsdp({.revision = 1, .length = 0x40, .size = 36}), 20},
      {"revision 2", MakeRsdp({.revision = 2, .length = 0x24}), 0x24},
      {"revision 2, long", MakeRsdp({.revision = 2, .length = 0x1000}), 0x1000},
      // A copy of fewer bytes would not hold its own Length field (found by fuzzing).
      {"revision 2, Length below 36", MakeRsdp({.revision = 2, .length = 4}), 36},
      {"revision 2, Length 0", MakeRsdp({.revision = 2, .length = 0}), 36},
      {"not an RSDP", MakeTable({}), 0},
      {"wrong last signature byte",
       [] {
         Bytes record = MakeRsdp({});
         record[7] = '!';
         return record;
       }(),
       0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(RsdpLength(c.record), c.length) << c.what;
}

TEST(ValidateRsdp, ChecksSignatureAndTheSumsOfItsRevision) {
  // with takes the record by value, so each row alters its own copy and v0 and v2 stay intact.
  auto with = [](Bytes record, size_t offset, uint8_t value) {
    record[offset] = value;
    return record;
  };
  Bytes v0 = MakeRsdp({.revision = 0, .size = 36});
  Bytes v2 = MakeRsdp({.revision = 2});
  // Revision 2 whose first 20 bytes sum to 0 but whose first 36 do not.
  Bytes bad_extended = with(v2, 28, static_cast<uint8_t>(v2[28] + 1));
  Bytes long_v2 = MakeRsdp({.revision = 2, .length = 64, .size = 64});
  // These bytes change without any sum being fixed, so a pass shows that the extended sum stops at
  // 36.
  for (size_t i = 36; i < 64; ++i) long_v2[i] = 0xA5;

  struct Case {
    const char* what;
    Bytes record;
    StatusCode status;
  };
  const Case cases[] = {
      {"revision 0", MakeRsdp({.revision = 0, .size = 20}), AE_OK},
      {"revision 0 with anything in bytes 20-35", with(v0, 30, 0x77), AE_OK},
      {"revision 1 with anything in bytes 20-35", with(MakeRsdp({.revision = 1}), 32, 0x99), AE_OK},
      {"revision 2", v2, AE_OK},
      {"revision 2, bytes beyond 36 take no part", long_v2, AE_OK},
      {"first 20 bytes wrong", with(v2, 8, static_cast<uint8_t>(v2[8] + 1)), AE_BAD_CHECKSUM},
      {"extended sum wrong", bad_extended, AE_BAD_CHECKSUM},
      {"RSD PTR followed by another byte", with(v2, 7, '!'), AE_BAD_SIGNATURE},
      {"RSD PTR followed by NUL", with(v2, 7, 0), AE_BAD_SIGNATURE},
      {"lower case", with(v2, 0, 'r'), AE_BAD_SIGNATURE},
      {"ordinary table", MakeTable({}), AE_BAD_SIGNATURE},
  };
  // All eight signature bytes must match: a NUL as the eighth byte fails like any other byte.
  for (const Case& c : cases) EXPECT_EQ(ValidateRsdp(c.record), c.status) << c.what;
}

// Every prefix of a record reads as if the missing bytes were zero, and never beyond.
TEST(TableReaders, EveryPrefixStaysInsideTheRecord) {
  InitializeConsole();
  for (const testing::RecordForm& form : testing::RecordForms()) {
    const Bytes& record = form.record;
    testing::ForEachPrefix(form, [&record](const Bytes& prefix, const Bytes& padded) {
      const size_t n = prefix.size();
      EXPECT_EQ(RsdpLength(prefix), RsdpLength(padded));
      // A whole record must validate as the record itself does, and a prefix under 8 bytes cannot
      // hold the signature. A longer part of a root pointer is expected to fail as too short for
      // its sum, and a part of any other record to fail its signature.
      StatusCode expected = n == record.size() ? ValidateRsdp(record)
                            : n < 8            ? AE_BAD_SIGNATURE
                            : IsRsdp(record)   ? AE_BAD_CHECKSUM
                                               : AE_BAD_SIGNATURE;
      EXPECT_EQ(ValidateRsdp(prefix), expected);

      testing::OutputCapture capture;
      // The record's own Length is passed whatever the prefix, so the sum must be cut back to the
      // bytes present. The warnings are captured and dropped.
      EXPECT_EQ(VerifyTableChecksum(prefix, ReadLe32(record, header::kLength)), AE_OK);
      capture.Finish();
    });
  }
}

}  // namespace
}  // namespace halvorn
