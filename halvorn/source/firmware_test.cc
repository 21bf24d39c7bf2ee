/*
 * Tests of the firmware-table source, run against a fake physical memory and a systab file in a
 * scratch directory. Each test lays out an RSDP, root tables, a FADT and other tables at chosen
 * addresses and sets the options. It then calls LoadFirmwareTables through Load and
 * FetchTableFromMemory through Fetch, and compares statuses, registry contents, the addresses and
 * bytes handed out, and the captured stdout and stderr. Table-driven tests call
 * ResetTableSourceState at the top of each case, and many build their own FakeMemory under a
 * ScopedPlatform so the mapping calls they inspect are theirs alone.
 */
#include "halvorn/source/firmware.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "halvorn/common/console.h"
#include "halvorn/common/number.h"
#include "halvorn/common/settings.h"
#include "halvorn/source/registry.h"
#include "halvorn/testing/capture.h"
#include "halvorn/testing/fake_memory.h"
#include "halvorn/testing/state.h"
#include "halvorn/testing/tables.h"

namespace halvorn {
namespace {

using testing::Bytes;
using testing::FakeMemory;
using testing::MakeFacs;
using testing::MakeFadt;
using testing::MakeRsdp;
using testing::MakeRsdt;
using testing::MakeTable;
using testing::MakeXsdt;
using testing::OutputCapture;
using testing::RegistryContents;
using testing::ScratchDir;
using Registry = std::vector<std::string>;

// The BIOS-area scan covers 0xE0000 for 0x20000 bytes, as LocatesRsdpBySetOrder checks, so this
// address is at offset 0x10120 in the window, a multiple of 16 and thus a position ScanForRsdp
// tries.
constexpr uint64_t kBiosRsdp = 0xF0120;  // inside the legacy BIOS area, on a 16-byte boundary

// Prints the address as "0x" and 16 upper-case hex digits built from its two 32-bit halves, the
// form used by the messages under test, e.g. 0x7F003400 becomes 0x000000007F003400; comparing
// these strings also makes a failed check show readable addresses.
std::string Hex(uint64_t address) {
  char text[32];
  snprintf(text, sizeof text, "0x%8.8X%8.8X", UpperHalf(address), LowerHalf(address));
  return text;
}

// An empty buffer, as a failed fetch leaves, gives an empty vector, so every fetch can be compared
// byte for byte.
Bytes Copied(const TableBuffer& table) {
  return table ? Bytes(table.data.get(), table.data.get() + table.size) : Bytes();
}

// The tables of a typical machine, with the addresses they were laid out at.
struct Machine {
  // Physical addresses chosen by Place; rsdt stays 0 when PutMachine was told to leave the RSDT
  // out.
  uint64_t dsdt, facs, fadt, ssdt, apic, boot, xsdt, rsdt;
  Bytes dsdt_bytes, ssdt_bytes;
};

// Each test gets fresh process state, its own fake memory and a scratch directory; cases that loop
// call ResetTableSourceState themselves because SetUp runs only once per test.
class FirmwareTest : public ::testing::Test {
 protected:
  // The platform reads memory from memory_ and systab from the scratch directory; its two other
  // paths point under /nonexistent.
  FirmwareTest()
      : systab_(dir_.Join("systab")),
        platform_({&memory_, systab_.c_str(), "/nonexistent/tables", "/nonexistent/dynamic"}) {}

  void SetUp() override {
    // The reset comes first and OptCustomizedTables is set false after it, so every test starts
    // with that option off.
    testing::ResetProcessState();
    OptCustomizedTables = false;
  }
  // Resetting again keeps the options and copies a test set from reaching the next one.
  void TearDown() override { testing::ResetProcessState(); }

  // Lays a table out at the next free address. Addresses are deliberately not page-aligned and
  // some tables straddle a page boundary.
  uint64_t Place(const Bytes& bytes) {
    // Consecutive tables are 0x230 (560) bytes apart, enough for the 276-byte FADT: the first
    // lands at 0x7F000010, the second at 0x7F000240, the third at 0x7F000470.
    uint64_t address = next_address_;
    memory_.Put(address, bytes);
    next_address_ += 0x230;
    return address;
  }

  // RSDP in the BIOS area; XSDT: FACP, SSDT, APIC; RSDT: FACP, SSDT, BOOT (so a walk shows
  // which root table it used); FADT pointing at the DSDT and FACS through both fields.
  Machine PutMachine(uint8_t revision, bool with_rsdt = true) {
    // The placing order fixes the addresses, so the DSDT, FACS and FADT exist before the FADT and
    // the root tables that point at them are built.
    Machine m;
    m.dsdt_bytes = MakeTable("DSDT", 64, Bytes{0xD5});
    m.ssdt_bytes = MakeTable("SSDT", 40, Bytes{0x55});
    m.dsdt = Place(m.dsdt_bytes);
    m.facs = Place(MakeFacs());
    // The FADT's four pointer fields, 32-bit FACS, 32-bit DSDT, then their 64-bit twins, name the
    // same two tables, so each of DSDT and FACS has a single instance.
    m.fadt = Place(MakeFadt(
        276, {static_cast<uint32_t>(m.facs), static_cast<uint32_t>(m.dsdt), m.facs, m.dsdt}));
    m.ssdt = Place(m.ssdt_bytes);
    m.apic = Place(MakeTable("APIC", 44));
    m.boot = Place(MakeTable("BOOT", 40));
    m.xsdt = Place(MakeXsdt(std::vector<uint64_t>{m.fadt, m.ssdt, m.apic}));
    // The 32-bit casts lose nothing because Place stays below 4 GiB; without an RSDT the RSDP is
    // given 0 as its RSDT address.
    m.rsdt = with_rsdt ? Place(MakeRsdt(std::vector<uint32_t>{static_cast<uint32_t>(m.fadt),
                                                              static_cast<uint32_t>(m.ssdt),
                                                              static_cast<uint32_t>(m.boot)}))
                       : 0;
    // The XSDT address is written whatever the revision; whether it is used depends on the
    // revision and the options.
    memory_.Put(kBiosRsdp, MakeRsdp(revision, static_cast<uint32_t>(m.rsdt), m.xsdt));
    return m;
  }

  // Loads with stdout and stderr captured; both must stay empty unless the test says otherwise.
  StatusCode Load(std::string* err = nullptr, std::string* out = nullptr) {
    OutputCapture capture;
    StatusCode status = LoadFirmwareTables();
    OutputCapture::Result output = capture.Finish();
    if (err)
      *err = output.err;
    else
      EXPECT_EQ(output.err, "");
    if (out)
      *out = output.out;
    else
      EXPECT_EQ(output.out, "");
    return status;
  }

  // One FetchTableFromMemory, with what it printed.
  struct Fetched {
    StatusCode status;
    Bytes bytes;
    uint64_t address;
    std::string out;
    std::string err;
  };
  // A failed fetch must hand out no table; its address is forced to 0 so that tests only ever
  // compare the address of a success.
  Fetched Fetch(const char* signature, uint32_t instance) {
    TableBuffer table;
    uint64_t address = 0;
    OutputCapture capture;
    StatusCode status = FetchTableFromMemory(signature, instance, &table, &address);
    OutputCapture::Result output = capture.Finish();
    if (status != AE_OK) {
      EXPECT_FALSE(table) << "a table handed out with a failure";
      address = 0;
    }
    return {status, Copied(table), address, output.out, output.err};
  }

  // Members are built in declaration order and the constructor relies on it: systab_ uses dir_,
  // and platform_ uses memory_ and systab_, so these four declarations must keep their order.
  FakeMemory memory_;
  ScratchDir dir_;
  std::string systab_;
  testing::ScopedPlatform platform_;
  // 16 bytes past a page boundary, so no placed table starts page-aligned.
  uint64_t next_address_ = 0x7F000010;
};

// Each case is read twice from the same open file; the second read only matches because
// ReadSystabAddress rewinds first.
TEST_F(FirmwareTest, ReadsSystabValues) {
  struct Case {
    const char* name;
    std::string content;
    const char* key;
    uint64_t value;
  };
  // 79 'X' put before the key: the expected 0x80 shows that a later piece of such a line is
  // matched as if it began a line, whereas a key after one space is not found.
  const std::string long_prefix(79, 'X');
  const Case cases[] = {
      {"hex with 0x", "SMBIOS=0x7f000\nACPI20=0x7e123000\n", "ACPI20", 0x7e123000},
      {"hex without 0x", "ACPI20=7E123000\n", "ACPI20", 0x7E123000},
      {"64-bit value", "ACPI20=0x1234567890\n", "ACPI20", 0x1234567890},
      {"ACPI does not match ACPI20", "ACPI20=0x10\nACPI=0x20\n", "ACPI", 0x20},
      {"first qualifying line wins", "ACPI=0x30\nACPI=0x40\n", "ACPI", 0x30},
      {"no number after the key", "ACPI=none\nACPI=0x50\n", "ACPI", 0x50},
      {"key must start the line", " ACPI=0x60\n", "ACPI", 0},
      {"missing key", "SMBIOS=0x70\n", "ACPI", 0},
      {"empty file", "", "ACPI20", 0},
      {"a long line is tried in pieces", long_prefix + "ACPI=0x80\n", "ACPI", 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same file, so the previous case's content never leaks in.
    FILE* file = fopen(dir_.WriteFile("systab-case", c.content).c_str(), "r");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadSystabAddress(file, c.key), c.value);
    EXPECT_EQ(ReadSystabAddress(file, c.key), c.value) << "the file is rewound";
    fclose(file);
  }
}

// Positions off the 16-byte grid, bad checksums and RSDPs cut short by the window's end must all
// be passed over.
TEST_F(FirmwareTest, ScanFindsFirstValidRsdpOnSixteenByteBoundaries) {
  Bytes good = MakeRsdp(2, 0x1000, 0x2000);
  Bytes bad_sum = good;
  // Byte 8 lies inside the first 20 bytes that the RSDP checksum covers, so flipping one bit makes
  // it fail.
  bad_sum[8] ^= 1;
  struct Case {
    const char* name;
    size_t window;
    std::vector<std::pair<size_t, Bytes>> placed;
    // Offset from the window's start, or -1 when ScanForRsdp must return null.
    long found;  // position, or -1 for none
  };
  // 0x1FFD0 + 36 = 0x1FFF4 fits in 0x20000, but the next grid position 0x1FFE0 + 36 = 0x20004 does
  // not, so only 32 bytes are placed there and nothing is found.
  const Case cases[] = {
      {"bad checksum passed over", 256, {{0, bad_sum}, {64, good}}, 64},
      {"off the 16-byte grid", 256, {{8, good}, {96, good}}, 96},
      {"last position that fits", 0x20000, {{0x1FFD0, good}}, 0x1FFD0},
      {"36 bytes do not fit", 0x20000, {{0x1FFE0, Bytes(good.begin(), good.begin() + 32)}}, -1},
      {"window of exactly 36 bytes", 36, {{0, good}}, 0},
      {"window shorter than an RSDP", 35, {}, -1},
      {"nothing there", 4096, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the window's size on the heap, so AddressSanitizer sees any read past it.
    std::vector<uint8_t> window(c.window);
    for (const auto& [position, bytes] : c.placed) {
      std::copy(bytes.begin(), bytes.end(), window.begin() + position);
    }
    const uint8_t* found = ScanForRsdp(TableBytes(window.data(), window.size()));
    if (c.found < 0) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    EXPECT_EQ(found, window.data() + c.found);
  }
}

// The RSDP is looked for at the -r address first, then systab's ACPI20, then ACPI, then the BIOS
// area.
TEST_F(FirmwareTest, LocatesRsdpBySetOrder) {
  // One RSDP in each place; which one is taken shows where the search went.
  const uint64_t at_option = 0x7E000010, at_acpi20 = 0x7E000050, at_acpi = 0x7E000090;
  struct Case {
    const char* name;
    uint64_t option;
    const char* systab;  // null: no systab file
    uint64_t expected;
  };
  const Case cases[] = {
      {"-r wins", at_option, "ACPI20=0x7E000050\n", at_option},
      {"ACPI20 before ACPI", 0, "ACPI=0x7E000090\nACPI20=0x7E000050\n", at_acpi20},
      {"ACPI20 of 0 falls back to ACPI", 0, "ACPI20=0\nACPI=0x7E000090\n", at_acpi},
      {"ACPI alone", 0, "SMBIOS=0x1\nACPI=0x7E000090\n", at_acpi},
      {"neither key: BIOS area", 0, "SMBIOS=0x1\n", kBiosRsdp},
      {"no systab: BIOS area", 0, nullptr, kBiosRsdp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetTableSourceState();
    FakeMemory memory;
    testing::ScopedPlatform platform({&memory, systab_.c_str(), "", ""});
    uint64_t fadt = 0x7F100000;
    memory.Put(fadt, MakeFadt(116, {}));
    uint64_t rsdt = 0x7F200000;
    memory.Put(rsdt, MakeRsdt(std::vector<uint32_t>{static_cast<uint32_t>(fadt)}));
    // A valid revision 0 RSDP sits at every candidate place, so the address taken shows which one
    // the search used.
    for (uint64_t address : {at_option, at_acpi20, at_acpi, kBiosRsdp}) {
      memory.Put(address, MakeRsdp(0, static_cast<uint32_t>(rsdt), 0));
    }
    Bytes bad_sum = MakeRsdp(0, static_cast<uint32_t>(rsdt), 0);
    bad_sum[8] ^= 0x40;
    memory.Put(0xE0000, bad_sum);  // passed over by the BIOS area scan
    // The systab file is removed each time and written only when the case has one, so the "no
    // systab" case really finds none.
    std::remove(systab_.c_str());
    if (c.systab) dir_.WriteFile("systab", c.systab);
    OptRsdpAddress = c.option;

    ASSERT_EQ(Load(), AE_OK);
    EXPECT_EQ(RsdpAddress, c.expected);
    // The first mapping is of the RSDP search window, rounded down to a page: -r at 0x7E000010
    // gives offset 0x7E000000 and length 0x10 + 36 = 0x34; the BIOS area gives 0xE0000 and
    // 0x20000.
    ASSERT_FALSE(memory.map_calls().empty());
    bool bios = c.expected == kBiosRsdp;
    uint64_t window = bios ? 0xE0000 : c.expected;
    uint64_t length = bios ? 0x20000 : 36;
    EXPECT_EQ(memory.map_calls()[0].offset, window & ~uint64_t{0xFFF});
    EXPECT_EQ(memory.map_calls()[0].length, (window & 0xFFF) + length);
  }
}

// From kBiosRsdp - 16 = 0xF0110 only 36 bytes are examined; the valid RSDP at 0xF0120 would need
// 52, and the load fails without falling back to the BIOS area or registering anything.
TEST_F(FirmwareTest, OptionAddressExaminesOnly36Bytes) {
  PutMachine(2);
  // A valid RSDP 16 bytes further on is outside the window.
  OptRsdpAddress = kBiosRsdp - 16;
  EXPECT_EQ(Load(), AE_NOT_FOUND);
  EXPECT_EQ(RsdpAddress, 0u);
  EXPECT_EQ(TableRegistry.count, 0u);
}

TEST_F(FirmwareTest, BiosAreaWithoutRsdpIsNotFound) {
  Bytes bad = MakeRsdp(2, 0x1000, 0x2000);
  // Byte 32 is the extended checksum of a revision 2 RSDP; the scan rejects it and the load
  // reports AE_NOT_FOUND.
  bad[32] ^= 1;  // extended checksum wrong
  memory_.Put(0xE0000, bad);
  EXPECT_EQ(Load(), AE_NOT_FOUND);
  EXPECT_EQ(TableRegistry.count, 0u);
}

// Revision, the XSDT address and the -x options decide which root table is walked and whether the
// XSDT is kept at all.
TEST_F(FirmwareTest, RootTableChoiceFollowsRevisionAndOptions) {
  struct Case {
    const char* name;
    uint8_t revision;
    bool xsdt_address;  // the RSDP gives the XSDT's address
    bool use_rsdt;
    bool skip_xsdt;
    Registry registry;
    StatusCode xsdt_fetch;
  };
  // Registration order: RSDP, RSDT, XSDT, DSDT, FACS, then the walked root table's entries in
  // order.
  const Registry with_xsdt = {"RSDP 0", "RSDT 0", "XSDT 0", "DSDT 0",
                              "FACS 0", "FACP 0", "SSDT 0", "APIC 0"};
  const Registry rsdt_walk = {"RSDP 0", "RSDT 0", "DSDT 0", "FACS 0", "FACP 0", "SSDT 0", "BOOT 0"};
  Registry rsdt_walk_with_xsdt = rsdt_walk;
  // With one -x the XSDT is still registered, right after the RSDT, though the RSDT is the one
  // walked.
  rsdt_walk_with_xsdt.insert(rsdt_walk_with_xsdt.begin() + 2, "XSDT 0");
  const Case cases[] = {
      {"revision 2 walks the XSDT", 2, true, false, false, with_xsdt, AE_OK},
      {"revision 0 walks the RSDT", 0, true, false, false, rsdt_walk, AE_BAD_SIGNATURE},
      {"-x keeps the XSDT but walks the RSDT", 2, true, true, false, rsdt_walk_with_xsdt, AE_OK},
      {"-x -x drops the XSDT", 2, true, true, true, rsdt_walk, AE_BAD_SIGNATURE},
      // As the kernel does: an XSDT address of 0 is no XSDT.
      {"revision 2 without an XSDT address walks the RSDT", 2, false, false, false, rsdt_walk,
       AE_BAD_SIGNATURE},
      {"revision 1 without an XSDT address walks the RSDT", 1, false, false, false, rsdt_walk,
       AE_BAD_SIGNATURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetTableSourceState();
    Machine m = PutMachine(c.revision);
    // The RSDP is rewritten with an XSDT address of 0, which counts as no XSDT.
    if (!c.xsdt_address) memory_.Put(kBiosRsdp, MakeRsdp(c.revision, uint32_t(m.rsdt), 0));
    OptUseRsdt = c.use_rsdt;
    OptSkipXsdt = c.skip_xsdt;
    ASSERT_EQ(Load(), AE_OK);
    EXPECT_EQ(RegistryContents(), c.registry);
    EXPECT_EQ(RsdpAddress, kBiosRsdp);
    // The XSDT is walked only when it is in use and -x was not given.
    const bool xsdt_walk = c.xsdt_fetch == AE_OK && !c.use_rsdt;

    Fetched xsdt = Fetch("XSDT", 0);
    EXPECT_EQ(xsdt.status, c.xsdt_fetch);
    if (c.xsdt_fetch == AE_OK) {
      EXPECT_EQ(xsdt.address, m.xsdt);
    }
    // FACP comes from whichever root table is walked; both list it.
    EXPECT_EQ(Fetch("FACP", 0).address, m.fadt);
    // BOOT is listed only in the RSDT and APIC only in the XSDT, so these two fetches show which
    // root table the walk used.
    EXPECT_EQ(Fetch("BOOT", 0).status, xsdt_walk ? AE_LIMIT : AE_OK);
    EXPECT_EQ(Fetch("APIC", 0).status, xsdt_walk ? AE_OK : AE_LIMIT);
    EXPECT_EQ(Fetch("RSDT", 0).address, m.rsdt);
    // There is a single RSDT, so instance 1 is past the end.
    EXPECT_EQ(Fetch("RSDT", 1).status, AE_LIMIT);
  }
}

TEST_F(FirmwareTest, RsdpFetchHandsOutItsOwnLength) {
  struct Case {
    uint8_t revision;
    uint32_t length;
  };
  // Revisions 0 and 1 hand out the 20-byte RSDP, revision 2 all 36 bytes.
  for (const Case& c : {Case{0, 20}, Case{1, 20}, Case{2, 36}}) {
    SCOPED_TRACE(c.revision);
    testing::ResetTableSourceState();
    Machine m = PutMachine(c.revision);
    ASSERT_EQ(Load(), AE_OK);
    Fetched rsdp = Fetch("RSDP", 0);
    ASSERT_EQ(rsdp.status, AE_OK);
    EXPECT_EQ(rsdp.address, kBiosRsdp);
    Bytes expected = MakeRsdp(c.revision, static_cast<uint32_t>(m.rsdt), m.xsdt);
    expected.resize(c.length);
    EXPECT_EQ(rsdp.bytes, expected);
    EXPECT_EQ(Fetch("RSDP", 1).status, AE_LIMIT);
  }
}

// A revision 2 RSDP whose Length field says 4 is still copied as its 36 bytes, so that the copy
// reads as the root pointer it was taken from (found by fuzzing).
TEST_F(FirmwareTest, RsdpWithShortLengthIsCopiedWhole) {
  Machine m = PutMachine(2);
  Bytes rsdp = MakeRsdp(2, static_cast<uint32_t>(m.rsdt), m.xsdt);
  // Byte 20 is the low byte of Length; lowering it by 32 is made up by adding 32 to the extended
  // checksum at byte 32, so the 36-byte sum stays zero, and the first checksum, over bytes 0-19,
  // is untouched.
  rsdp[20] = 4;                                     // Length 36 becomes 4 ...
  rsdp[32] = static_cast<uint8_t>(rsdp[32] + 32);  // ... and the extended checksum follows
  memory_.Put(kBiosRsdp, rsdp);
  ASSERT_EQ(Load(), AE_OK);
  Fetched fetched = Fetch("RSDP", 0);
  ASSERT_EQ(fetched.status, AE_OK);
  // All 36 bytes come back despite the Length of 4, with nothing printed.
  EXPECT_EQ(fetched.bytes, rsdp);
  EXPECT_EQ(fetched.out + fetched.err, "");
}

// Each FADT pointer field counts only when the FADT's Length covers it and it is not 0; the 64-bit
// field comes first and a differing 32-bit twin becomes the next instance.
TEST_F(FirmwareTest, FadtPointersGiveDsdtAndFacsCandidates) {
  const uint64_t a = 0x7E100000, b = 0x7E200000, f1 = 0x7E300000, f2 = 0x7E400000;
  struct Case {
    const char* name;
    uint32_t fadt_length;
    testing::FadtPointers pointers;
    std::vector<uint64_t> dsdt;  // addresses of instances 0, 1, ...; then AE_LIMIT
    std::vector<uint64_t> facs;
  };
  // Fields given as 32-bit FACS, 32-bit DSDT, 64-bit FACS, 64-bit DSDT. Under the ACPI layout,
  // Length 144 stops before X_DSDT at 140-147 but keeps X_FIRMWARE_CTRL at 132-139, and Length 43
  // stops before DSDT at 40-43.
  const Case cases[] = {
      {"X_DSDT differs from DSDT", 276, {uint32_t(f2), uint32_t(b), f1, a}, {a, b}, {f1, f2}},
      {"X_DSDT equals DSDT", 276, {uint32_t(f1), uint32_t(a), f1, a}, {a}, {f1}},
      {"64-bit fields 0", 276, {uint32_t(f1), uint32_t(b), 0, 0}, {b}, {f1}},
      {"32-bit fields 0", 276, {0, 0, f1, a}, {a}, {f1}},
      {"Length 144: no X_DSDT", 144, {uint32_t(f2), uint32_t(b), f1, a}, {b}, {f1, f2}},
      {"Length 116: 32-bit only", 116, {uint32_t(f1), uint32_t(b), f2, a}, {b}, {f1}},
      {"Length 43: no DSDT", 43, {uint32_t(f1), uint32_t(b), 0, 0}, {}, {f1}},
      {"Length 36: neither", 36, {}, {}, {}},
      {"FACS fields 0", 276, {0, uint32_t(b), 0, a}, {a, b}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetTableSourceState();
    FakeMemory memory;
    testing::ScopedPlatform platform({&memory, "", "", ""});
    memory.Put(a, MakeTable("DSDT", 36));
    memory.Put(b, MakeTable("DSDT", 40));
    memory.Put(f1, MakeFacs());
    memory.Put(f2, MakeFacs());
    uint64_t fadt = 0x7F000010;
    memory.Put(fadt, MakeFadt(c.fadt_length, c.pointers));
    // Bytes right after a short FADT must not be taken for its missing fields.
    memory.Put(fadt + c.fadt_length, Bytes(160, 0x11));
    uint64_t xsdt = 0x7F010010;
    memory.Put(xsdt, MakeXsdt(std::vector<uint64_t>{fadt}));
    // No RSDT address, so only the XSDT is registered and walked.
    memory.Put(kBiosRsdp, MakeRsdp(2, 0, xsdt));

    ASSERT_EQ(Load(), AE_OK);
    Registry expected = {"RSDP 0", "XSDT 0"};
    // DSDT and FACS are registered once each, as instance 0, when there is any candidate, even
    // where a fetch yields two instances.
    if (!c.dsdt.empty()) expected.push_back("DSDT 0");
    if (!c.facs.empty()) expected.push_back("FACS 0");
    expected.push_back("FACP 0");
    EXPECT_EQ(RegistryContents(), expected);

    for (const auto& [signature, addresses] :
         {std::pair{"DSDT", c.dsdt}, std::pair{"FACS", c.facs}}) {
      for (uint32_t instance = 0; instance <= addresses.size(); ++instance) {
        SCOPED_TRACE(std::string(signature) + " " + std::to_string(instance));
        Fetched fetched = Fetch(signature, instance);
        if (instance == addresses.size()) {
          EXPECT_EQ(fetched.status, AE_LIMIT);
          continue;
        }
        ASSERT_EQ(fetched.status, AE_OK);
        EXPECT_EQ(fetched.address, addresses[instance]);
        // The first byte is checked against the signature, 'D' or 'F', to show the right table was
        // copied.
        EXPECT_EQ(fetched.bytes[0], signature[0]);
      }
    }
  }
}

// Every 64-bit pointer is followed in full: the XSDT walk reaches the tables above 4 GiB, the
// RSDT walk (-x) the ones below, and the FADT's 64-bit field comes first with its 32-bit twin
// as the next instance. The root pointer itself may lie above 4 GiB, given by -r or systab.
TEST_F(FirmwareTest, TablesAboveFourGiBThroughEach64BitPointer) {
  // The systab case's ACPI20 value must name this same address, since both cases expect
  // RsdpAddress to equal c.rsdp.
  const uint64_t high_rsdp = testing::kHighTables + 0x3000;
  struct Case {
    const char* name;
    uint64_t rsdp;
    uint64_t option;     // -r
    const char* systab;  // ACPI20 line, or null
    bool use_rsdt, skip_xsdt;
  };
  const Case cases[] = {
      {"XSDT walk", kBiosRsdp, 0, nullptr, false, false},
      {"-x: RSDT walk", kBiosRsdp, 0, nullptr, true, false},
      {"-x -x: no XSDT", kBiosRsdp, 0, nullptr, true, true},
      {"-r above 4 GiB", high_rsdp, high_rsdp, nullptr, false, false},
      {"systab above 4 GiB", high_rsdp, 0, "ACPI20=0x140003000\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetTableSourceState();
    FakeMemory memory;
    testing::ScopedPlatform platform({&memory, systab_.c_str(), "", ""});
    std::remove(systab_.c_str());
    if (c.systab) dir_.WriteFile("systab", c.systab);
    const testing::SplitFirmware f = testing::PutSplitFirmware(memory, c.rsdp);
    OptRsdpAddress = c.option;
    OptUseRsdt = c.use_rsdt;
    OptSkipXsdt = c.skip_xsdt;

    ASSERT_EQ(Load(), AE_OK);
    EXPECT_EQ(RsdpAddress, c.rsdp);
    // The addresses of each signature's instances, in order; then AE_LIMIT.
    std::vector<std::pair<const char*, std::vector<uint64_t>>> fetches = {{"RSDP", {c.rsdp}},
                                                                          {"RSDT", {f.rsdt}}};
    Registry registry = {"RSDP 0", "RSDT 0"};
    if (!c.skip_xsdt) {
      registry.push_back("XSDT 0");
      fetches.push_back({"XSDT", {f.xsdt}});
    }
    registry.insert(registry.end(), {"DSDT 0", "FACS 0", "FACP 0", "SSDT 0"});
    // Through the RSDT only the low copies are reachable; through the XSDT the high ones come
    // first and the FADT's 32-bit fields add the low DSDT and FACS as instance 1.
    if (c.use_rsdt) {
      registry.push_back("BOOT 0");
      fetches.insert(fetches.end(), {{"DSDT", {f.dsdt_low}},
                                     {"FACS", {f.facs_low}},
                                     {"FACP", {f.fadt_low}},
                                     {"SSDT", {f.ssdt_low}},
                                     {"BOOT", {f.boot_low}},
                                     {"APIC", {}}});
    } else {
      registry.push_back("APIC 0");
      fetches.insert(fetches.end(), {{"DSDT", {f.dsdt_high, f.dsdt_low}},
                                     {"FACS", {f.facs_high, f.facs_low}},
                                     {"FACP", {f.fadt_high}},
                                     {"SSDT", {f.ssdt_high}},
                                     {"APIC", {f.apic_high}},
                                     {"BOOT", {}}});
    }
    EXPECT_EQ(RegistryContents(), registry);
    for (const auto& [signature, addresses] : fetches) {
      for (uint32_t instance = 0; instance <= addresses.size(); ++instance) {
        SCOPED_TRACE(std::string(signature) + " " + std::to_string(instance));
        Fetched fetched = Fetch(signature, instance);
        // No fetch may print anything, on either stream.
        EXPECT_EQ(fetched.out + fetched.err, "");
        if (instance == addresses.size()) {
          EXPECT_EQ(fetched.status, AE_LIMIT);
          continue;
        }
        ASSERT_EQ(fetched.status, AE_OK);
        EXPECT_EQ(Hex(fetched.address), Hex(addresses[instance]));
        // The RSDP's first four bytes are "RSD ", not its four-character fetch name.
        EXPECT_EQ(std::string(fetched.bytes.begin(), fetched.bytes.begin() + 4),
                  std::string(signature) == "RSDP" ? "RSD " : signature);
      }
    }
    if (c.skip_xsdt) {
      EXPECT_EQ(Fetch("XSDT", 0).status, AE_BAD_SIGNATURE);
    }
  }
}

// An RSDT address of 0 means no RSDT is registered, and fetching it gives AE_LIMIT while the XSDT
// walk still works.
TEST_F(FirmwareTest, FirmwareWithoutRsdtRegistersWhatItHas) {
  Machine m = PutMachine(2, /*with_rsdt=*/false);
  ASSERT_EQ(Load(), AE_OK);
  EXPECT_EQ(RegistryContents(),
            (Registry{"RSDP 0", "XSDT 0", "DSDT 0", "FACS 0", "FACP 0", "SSDT 0", "APIC 0"}));
  EXPECT_EQ(Fetch("RSDT", 0).status, AE_LIMIT);
  EXPECT_EQ(Fetch("SSDT", 0).address, m.ssdt);
}

// Walking an absent root table fails the load with AE_LIMIT, and nothing at all stays registered.
TEST_F(FirmwareTest, WalkOverAnAbsentRootTableIsLimit) {
  struct Case {
    const char* name;
    uint8_t revision;
    bool use_rsdt;
    bool skip_xsdt;
    Registry registry;  // what the failed load left behind
  };
  const Case cases[] = {
      {"-x without an RSDT", 2, true, false, {}},
      {"-x -x without an RSDT", 2, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetTableSourceState();
    PutMachine(c.revision, /*with_rsdt=*/false);
    OptUseRsdt = c.use_rsdt;
    OptSkipXsdt = c.skip_xsdt;
    EXPECT_EQ(Load(), AE_LIMIT);
    EXPECT_EQ(RegistryContents(), c.registry);
    EXPECT_EQ(Fetch("SSDT", 0).status, AE_LIMIT);
  }

  // Revision 0 and no RSDT address: nothing to walk either.
  testing::ResetTableSourceState();
  OptUseRsdt = OptSkipXsdt = false;
  // Revision 0 with an RSDT address of 0 leaves nothing to walk, so the load and any walk end in
  // AE_LIMIT.
  memory_.Put(kBiosRsdp, MakeRsdp(0, 0, 0));
  EXPECT_EQ(Load(), AE_LIMIT);
  EXPECT_EQ(Fetch("FACP", 0).status, AE_LIMIT);
}

// Before any load every signature answers AE_LIMIT, except XSDT with AE_BAD_SIGNATURE because it
// is not in use, and no memory is mapped.
TEST_F(FirmwareTest, NothingLoadedAnswersLimit) {
  for (const char* signature : {"RSDP", "RSDT", "DSDT", "FACS", "FACP", "SSDT"}) {
    SCOPED_TRACE(signature);
    EXPECT_EQ(Fetch(signature, 0).status, AE_LIMIT);
  }
  EXPECT_EQ(Fetch("XSDT", 0).status, AE_BAD_SIGNATURE);
  EXPECT_TRUE(memory_.map_calls().empty());
}

// A root table without a FADT fails the load with AE_LIMIT and registers nothing.
TEST_F(FirmwareTest, LoadFailsWithoutFadt) {
  uint64_t ssdt = Place(MakeTable("SSDT", 36));
  uint64_t no_fadt = Place(MakeRsdt(std::vector<uint32_t>{static_cast<uint32_t>(ssdt)}));
  memory_.Put(kBiosRsdp, MakeRsdp(0, static_cast<uint32_t>(no_fadt), 0));
  EXPECT_EQ(Load(), AE_LIMIT);
  EXPECT_EQ(TableRegistry.count, 0u);
}

TEST_F(FirmwareTest, RepeatedSignaturesAndZeroEntries) {
  Bytes ssdts[3] = {MakeTable("SSDT", 40, Bytes{1}), MakeTable("SSDT", 44, Bytes{2}),
                    MakeTable("SSDT", 48, Bytes{3})};
  uint64_t fadt = Place(MakeFadt(116, {}));
  uint64_t at[3];
  for (int i = 0; i < 3; ++i) at[i] = Place(ssdts[i]);
  uint64_t apic = Place(MakeTable("APIC", 36));
  // Zero entries before, between and after real ones are no tables: they are not registered, do
  // not count as instances and are never mapped.
  uint64_t xsdt = Place(MakeXsdt(std::vector<uint64_t>{0, at[0], fadt, 0, at[1], apic, at[2], 0}));
  memory_.Put(kBiosRsdp, MakeRsdp(2, 0, xsdt));

  ASSERT_EQ(Load(), AE_OK);
  EXPECT_EQ(RegistryContents(),
            (Registry{"RSDP 0", "XSDT 0", "SSDT 0", "FACP 0", "SSDT 1", "APIC 0", "SSDT 2"}));
  for (uint32_t i = 0; i < 3; ++i) {
    Fetched fetched = Fetch("SSDT", i);
    ASSERT_EQ(fetched.status, AE_OK);
    EXPECT_EQ(fetched.address, at[i]);
    EXPECT_EQ(fetched.bytes, ssdts[i]);
  }
  EXPECT_EQ(Fetch("SSDT", 3).status, AE_LIMIT);
  for (const FakeMemory::MapCall& call : memory_.map_calls()) {
    EXPECT_NE(call.offset, 0u) << "a zero entry was mapped";
  }
}

TEST_F(FirmwareTest, WalksRootTablesOfAnyLength) {
  // Counts on both sides of 256 check that the walk is not cut at some entry count.
  for (uint32_t count : {255u, 256u, 257u, 300u}) {
    SCOPED_TRACE(count);
    testing::ResetTableSourceState();
    FakeMemory memory;
    testing::ScopedPlatform platform({&memory, "", "", ""});
    uint64_t fadt = 0x7F000010, ssdt = 0x7F000400;
    memory.Put(fadt, MakeFadt(116, {}));
    memory.Put(ssdt, MakeTable("SSDT", 36));
    std::vector<uint64_t> entries(count, ssdt);
    entries[0] = fadt;
    // A partial entry at the end is no entry.
    Bytes xsdt = MakeXsdt(entries);
    // Four extra bytes; Length is raised to 36 + 8 * count + 4 and the checksum fixed, so only the
    // partial entry is left to ignore.
    xsdt.insert(xsdt.end(), {0x10, 0, 0, 0});
    testing::PutLe32(xsdt, 4, static_cast<uint32_t>(xsdt.size()));
    testing::FixChecksum(xsdt);
    memory.Put(0x7F100000, xsdt);
    memory.Put(kBiosRsdp, MakeRsdp(2, 0, 0x7F100000));

    ASSERT_EQ(Load(), AE_OK);
    // RSDP, XSDT and one registration per entry; the FADT has no DSDT or FACS pointers, so the
    // count - 1 SSDT entries are instances 0 to count - 2.
    EXPECT_EQ(TableRegistry.count, 2 + count);
    Fetched last = Fetch("SSDT", count - 2);
    EXPECT_EQ(last.status, AE_OK);
    EXPECT_EQ(last.address, ssdt);
    EXPECT_EQ(Fetch("SSDT", count - 1).status, AE_LIMIT);
  }
}

// Firmware with a stale or garbage root-table entry: the entry is reported once per run and
// passed over, by the registration and by every later walk, and the tables after it stay.
TEST_F(FirmwareTest, RootTableEntriesThatLeadToNoTableAreSkipped) {
  Bytes short_length = MakeTable("SSDT", 36);
  // Length 16 is less than the 36-byte header.
  testing::PutLe32(short_length, 4, 16);
  // The bad entry's table has a page of its own, so that only its mappings fail.
  const uint64_t fadt = 0x7F000010, apic = 0x7F000200, bad = 0x7F003400, ssdt = 0x7F000600;
  // Bad entries early, past the first eight and last (the XSDT's also side by side); the zero
  // entries between them are no tables.
  const std::vector<uint64_t> xsdt_entries = {fadt, apic, bad, ssdt, bad, 0, 0, 0, bad, 0, 0, bad};
  const std::vector<uint64_t> rsdt_entries = {fadt, apic, bad, ssdt, 0, 0, 0, 0, 0, bad, bad};
  struct Case {
    const char* name;
    Bytes entry;       // what lies at the bad entry's address
    int map_error;     // or every mapping of it fails with this error
    uint8_t revision;  // 0: the RSDT is walked
    std::string err;   // of mapping the bad entry
    const char* status;
  };
  const Case cases[] = {
      {"Length below 36", short_length, 0, 2, "Table length (0x00000010) is invalid\n",
       "AE_BAD_HEADER"},
      {"invalid signature", MakeTable("ss#t", 36), 0, 2,
       "Table signature (0x74237373) is invalid\n", "AE_BAD_HEADER"},
      {"nothing there", Bytes(64, 0), 0, 0, "Table signature (0x00000000) is invalid\n",
       "AE_BAD_HEADER"},
      {"memory that cannot be mapped", Bytes(), EACCES, 0,
       "Cannot map /dev/mem\nCould not map table header at 0x000000007F003400\n", "AE_ACCESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetTableSourceState();
    FakeMemory memory;
    testing::ScopedPlatform platform({&memory, "", "", ""});
    memory.Put(fadt, MakeFadt(116, {}));
    memory.Put(apic, MakeTable("APIC", 36));
    memory.Put(bad, c.entry);
    // Every mapping that covers the bad address fails with the case's error.
    if (c.map_error) memory.FailRange(bad, 1, c.map_error);
    memory.Put(ssdt, MakeTable("SSDT", 36));
    memory.Put(0x7F100000, MakeXsdt(xsdt_entries));
    memory.Put(0x7F200000,
               MakeRsdt(std::vector<uint32_t>(rsdt_entries.begin(), rsdt_entries.end())));
    memory.Put(kBiosRsdp, MakeRsdp(c.revision, 0x7F200000, 0x7F100000));

    std::string err;
    EXPECT_EQ(Load(&err), AE_OK);
    // Each bad entry is reported on its own, once.
    const bool xsdt_walk = c.revision != 0;
    const std::vector<uint64_t>& walked = xsdt_walk ? xsdt_entries : rsdt_entries;
    std::string expected;
    // One report per bad entry, by its index in the walked table: 2, 4, 8 and 11 in the XSDT, or
    // 2, 9 and 10 in the RSDT.
    for (size_t i = 0; i < walked.size(); ++i) {
      if (walked[i] != bad) continue;
      expected += c.err + "Skipping " + (xsdt_walk ? "XSDT" : "RSDT") + " entry " +
                  std::to_string(i) + " at " + Hex(bad) + ", " + c.status + "\n";
    }
    EXPECT_EQ(err, expected);
    // No DSDT or FACS, because this FADT has no pointers.
    Registry registry = {"RSDP 0", "RSDT 0", "FACP 0", "APIC 0", "SSDT 0"};
    if (xsdt_walk) registry.insert(registry.begin() + 2, "XSDT 0");
    EXPECT_EQ(RegistryContents(), registry);
    // Later walks pass over it without a word, before and beyond it.
    for (const char* signature : {"SSDT", "APIC", "FACP"}) {
      Fetched fetched = Fetch(signature, 0);
      EXPECT_EQ(fetched.status, AE_OK) << signature;
      EXPECT_EQ(fetched.err, "") << signature;
    }
    EXPECT_EQ(Fetch("SSDT", 0).address, ssdt);
    EXPECT_EQ(Fetch("SSDT", 1).status, AE_LIMIT);
    // A signature that is not there walks every entry, bad ones included, still without a report.
    EXPECT_EQ(Fetch("OEMX", 0).err, "");
  }
}

TEST_F(FirmwareTest, WrongChecksumsWarnOnEveryPass) {
  Bytes apic = MakeTable("APIC", 40);
  // Byte 9 is the header checksum; adding 3 makes the sum wrong by 3.
  apic[9] = static_cast<uint8_t>(apic[9] + 3);
  uint64_t fadt = Place(MakeFadt(116, {}));
  uint64_t apic_at = Place(apic);
  uint64_t ssdt = Place(MakeTable("SSDT", 36));
  uint64_t xsdt = Place(MakeXsdt(std::vector<uint64_t>{fadt, apic_at, ssdt}));
  memory_.Put(kBiosRsdp, MakeRsdp(2, 0, xsdt));

  char line[160];
  // The warning shows the stored checksum and the one that would make the sum zero, the stored
  // value minus 3.
  snprintf(line, sizeof line,
           "Firmware Warning (ACPI): Incorrect checksum in table [APIC] - 0x%2.2X, should be "
           "0x%2.2X (20211217/tbprint-338)\n",
           apic[9], static_cast<uint8_t>(apic[9] - 3));
  std::string out;
  ASSERT_EQ(Load(nullptr, &out), AE_OK);
  EXPECT_EQ(out, line);
  // The SSDT comes after the APIC in the XSDT, so this walk maps the APIC again and warns again on
  // stdout.
  Fetched past = Fetch("SSDT", 0);
  EXPECT_EQ(past.status, AE_OK);
  EXPECT_EQ(past.out, line);
  EXPECT_EQ(past.err, "");
  // The FACP is the first entry, so its walk stops before the APIC and prints nothing.
  Fetched before = Fetch("FACP", 0);
  EXPECT_EQ(before.status, AE_OK);
  EXPECT_EQ(before.out, "");
}

TEST_F(FirmwareTest, ExpectedSignatureMismatchIsBadSignature) {
  Machine m = PutMachine(2);
  // The FADT's DSDT pointers lead to the SSDT.
  memory_.Put(m.fadt, MakeFadt(276, {0, static_cast<uint32_t>(m.ssdt), 0, m.ssdt}));
  ASSERT_EQ(Load(), AE_OK);
  Fetched dsdt = Fetch("DSDT", 0);
  // A mismatch with the expected signature is AE_BAD_SIGNATURE and prints nothing, while the load
  // that met the same pointers still succeeds.
  EXPECT_EQ(dsdt.status, AE_BAD_SIGNATURE);
  EXPECT_EQ(dsdt.err, "");
  EXPECT_EQ(dsdt.out, "");
}

// Every place that maps memory, with every class of system error.
TEST_F(FirmwareTest, MappingFailuresByPlace) {
  // Status expected for each error number at each place; EIO and EINVAL give AE_BAD_ADDRESS when
  // mapping the window or a header but AE_INVALID_TABLE_LENGTH when mapping a whole table.
  struct Error {
    int number;
    StatusCode window;
    StatusCode header;
    StatusCode table;
  };
  const Error errors[] = {
      {ENOMEM, AE_NO_MEMORY, AE_NO_MEMORY, AE_NO_MEMORY},
      {EACCES, AE_ACCESS, AE_ACCESS, AE_ACCESS},
      {EPERM, AE_ACCESS, AE_ACCESS, AE_ACCESS},
      {ENOENT, AE_NOT_FOUND, AE_NOT_FOUND, AE_NOT_FOUND},
      {EIO, AE_BAD_ADDRESS, AE_BAD_ADDRESS, AE_INVALID_TABLE_LENGTH},
      {EINVAL, AE_BAD_ADDRESS, AE_BAD_ADDRESS, AE_INVALID_TABLE_LENGTH},
  };
  // Opening the memory device, mapping the RSDP search window, mapping a table's header, mapping a
  // whole table.
  enum Place { kOpen, kWindow, kHeader, kTable };
  for (const Error& error : errors) {
    for (Place place : {kOpen, kWindow, kHeader, kTable}) {
      SCOPED_TRACE(std::to_string(error.number) + " at place " + std::to_string(place));
      testing::ResetTableSourceState();
      FakeMemory memory;
      testing::ScopedPlatform platform({&memory, "", "", ""});
      // The 64-byte APIC at 0x7F000FF0 ends at 0x7F001030 and its 36-byte header at 0x7F001014, so
      // both mappings cross into the next page.
      uint64_t fadt = 0x7F000010, apic = 0x7F000FF0;  // the APIC straddles a page boundary
      memory.Put(fadt, MakeFadt(116, {}));
      memory.Put(apic, MakeTable("APIC", 64));
      memory.Put(0x7F100000, MakeXsdt(std::vector<uint64_t>{fadt, apic}));
      memory.Put(kBiosRsdp, MakeRsdp(2, 0, 0x7F100000));

      // Failing to open or to map the search window fails the load with the window status.
      StatusCode expected = error.window;
      std::string err;
      switch (place) {
        case kOpen:
          memory.FailOpen(error.number);
          err = "Cannot open /dev/mem\n";
          break;
        case kWindow:
          memory.FailRange(0xE0000, 1, error.number);
          err = "Cannot map /dev/mem\n";
          break;
        // A root-table entry that cannot be mapped is passed over; its status is reported.
        case kHeader:
          memory.FailRange(apic, 1, error.number);
          err = "Cannot map /dev/mem\nCould not map table header at " + Hex(apic) + "\n" +
                "Skipping XSDT entry 1 at " + Hex(apic) + ", " + StatusName(error.header) + "\n";
          expected = AE_OK;
          break;
        case kTable:
          // apic + 36 is just past the header, so the header maps and only the 64-byte (0x40)
          // mapping of the whole table fails.
          memory.FailRange(apic + 36, 1, error.number);
          err = "Cannot map /dev/mem\nCould not map table at " + Hex(apic) + " length 00000040\n" +
                "Skipping XSDT entry 1 at " + Hex(apic) + ", " + StatusName(error.table) + "\n";
          expected = AE_OK;
          break;
      }
      std::string output;
      EXPECT_EQ(Load(&output), expected);
      EXPECT_EQ(output, err);
    }
  }
}

}  // namespace
}  // namespace halvorn
