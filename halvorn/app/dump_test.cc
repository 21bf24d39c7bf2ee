#include "halvorn/app/dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "halvorn/common/console.h"
#include "halvorn/common/settings.h"
#include "halvorn/source/table_source.h"
#include "halvorn/testing/capture.h"
#include "halvorn/testing/fake_memory.h"
#include "halvorn/testing/state.h"
#include "halvorn/testing/summary_lines.h"
#include "halvorn/testing/table_directories.h"
#include "halvorn/testing/tables.h"

namespace halvorn {
namespace {

using testing::Bytes;
using testing::MakeRsdp;
using testing::MakeTable;
using testing::OutputCapture;
using Registry = std::vector<std::string>;

constexpr uint64_t kBiosRsdp = 0xF0000;

TableBytes View(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Captures OutputStream in memory, and standard output and error, for one operation.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetProcessState();
    stream_ = open_memstream(&text_, &size_);
    OutputStream = stream_;
  }
  void TearDown() override {
    fclose(stream_);
    free(text_);
    testing::ResetProcessState();
  }
  std::string Output() {
    fflush(stream_);
    return std::string(text_, size_);
  }

  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* stream_ = nullptr;
};

TEST_F(DumpTest, OutputTableAsHexDump) {
  // A header with only its signature, Length, revision and OEM ID set, and payload bytes that
  // count up from 0x24, eight of them past the Length.
  Bytes payload;
  for (uint8_t byte = 36; byte < 48; ++byte) payload.push_back(byte);
  const Bytes table = MakeTable({.signature = "FACP",
                                 .length = 40,
                                 .revision = 2,
                                 .oem_id = "OEMID ",
                                 .oem_table_id = "",
                                 .oem_revision = 0,
                                 .creator_id = "",
                                 .creator_revision = 0,
                                 .size = 48},
                                payload);
  EXPECT_EQ(OutputTable(View(table), 0, 0x1'0000'0000 + 0xBFF7E000), 0);
  std::string expected = "FACP @ 0x00000001BFF7E000\n";
  char row[100];
  snprintf(row, sizeof row,
           "    0000: 46 41 43 50 28 00 00 00 02 %02X 4F 45 4D 49 44 20  FACP(.....OEMID \n",
           table[9]);
  expected += row;
  expected += "    0010: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n";
  expected += "    0020: 00 00 00 00 24 25 26 27" + std::string(26, ' ') + "....$%&'\n\n";
  // Only the table's Length bytes are dumped, not what lies behind them.
  EXPECT_EQ(Output(), expected);
}

// A table that is not plausible shows its heading and an empty dump and fails; its summary is
// still printed and succeeds.
TEST_F(DumpTest, ImplausibleTableGetsHeadingAndEmptyDumpAndFails) {
  const Bytes table = MakeTable("DSDT", 35);  // 36 bytes
  OutputCapture capture;
  EXPECT_EQ(OutputTable(View(table), 0, 0), -1);
  EXPECT_EQ(capture.Finish().err, "Table length (0x00000023) is invalid\n");
  EXPECT_EQ(Output(), "DSDT @ 0x0000000000000000\n\n");

  OptSummary = true;
  OutputCapture summary;
  EXPECT_EQ(OutputTable(View(table), 0, 0), 0);
  const OutputCapture::Result streams = summary.Finish();
  EXPECT_EQ(streams.err, "Table length (0x00000023) is invalid\n");
  EXPECT_EQ(streams.out.substr(0, 36), "ACPI: DSDT 0x0000000000000000 000023");
}

TEST_F(DumpTest, RsdpDumpsItsOwnLength) {
  Bytes rsdp = MakeRsdp({.revision = 0});
  EXPECT_EQ(OutputTable(View(rsdp), 0, 0xF0000), 0);
  EXPECT_EQ(Output().substr(0, 26), "RSD  @ 0x00000000000F0000\n");
  EXPECT_NE(Output().find("    0010: "), std::string::npos);
  EXPECT_EQ(Output().find("    0020: "), std::string::npos);
}

TEST_F(DumpTest, SummaryGoesToStandardOutputOnly) {
  const Bytes table = MakeTable("APIC", 40);
  OptSummary = true;
  OptBinary = true;  // the summary wins: no file is written
  testing::ScratchDir dir;
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  OutputCapture capture;
  EXPECT_EQ(OutputTable(View(table), 0, 0), 0);
  auto result = capture.Finish();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(result.out.substr(0, 34), "ACPI: APIC 0x0000000000000000 0000");
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(testing::ReadFileContent(dir.Join("apic.dat")), "");
}

// A table at an address has no instance: -b names its file for instance 0.
TEST_F(DumpTest, TableAtAnAddressGoesToTheFileOfInstanceZero) {
  testing::TableDirectories directories;
  const Bytes table = MakeTable("FACP", 40);
  directories.memory().Put(0x7F000200, table);
  OptBinary = true;
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(directories.dir().path().c_str()), 0);
  OutputCapture capture;
  EXPECT_EQ(RunDumpByAddress("0x7F000200"), 0);
  EXPECT_EQ(capture.Finish().err, "");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(testing::ReadFileContent(directories.dir().Join("facp.dat")), Text(table));
}

// Runs RunDumpFromFile on a file with `content`; returns the result and fills out/err.
int DumpFile(const Bytes& content, OutputCapture::Result* streams, std::string* path = nullptr) {
  static testing::ScratchDir dir;
  const std::string file = dir.WriteFile("table.bin", Text(content));
  if (path) *path = file;
  OutputCapture capture;
  const int result = RunDumpFromFile(file.c_str());
  *streams = capture.Finish();
  return result;
}

TEST_F(DumpTest, FileTables) {
  std::string path;
  OutputCapture::Result streams;

  // Trailing bytes beyond the table's Length are not dumped (the last of those, the creator
  // revision, are zeros).
  Bytes table = MakeTable({.signature = "SSDT", .length = 36, .creator_revision = 0, .size = 40});
  EXPECT_EQ(DumpFile(table, &streams, &path), 0);
  EXPECT_EQ(streams.err, "");
  EXPECT_EQ(Output().substr(0, 26), "SSDT @ 0x0000000000000000\n");
  EXPECT_NE(Output().find("    0020: 00 00 00 00" + std::string(38, ' ') + "....\n\n"),
            std::string::npos);

  // A table longer than its file is refused.
  const Bytes longer_than_file = MakeTable({.signature = "SSDT", .length = 64, .size = 40});
  EXPECT_EQ(DumpFile(longer_than_file, &streams, &path), -1);
  EXPECT_EQ(streams.err, "Table length (0x40) is too large for input file (0x28) " + path + "\n");

  // A bad signature is a warning, then the table is not plausible.
  Output();
  const size_t before = size_;
  EXPECT_EQ(DumpFile(MakeTable("ssdt", 36), &streams, &path), -1);
  EXPECT_EQ(streams.err, "No valid ACPI signature was found in input file " + path +
                             "\nTable signature (0x74647373) is invalid\n");
  EXPECT_EQ(Output().substr(before), "ssdt @ 0x0000000000000000\n\n");
}

TEST_F(DumpTest, FilesTooShortForTheirHeaderAreRefused) {
  std::string path;
  OutputCapture::Result streams;
  for (size_t size = 0; size < 8; ++size) {
    EXPECT_EQ(DumpFile(testing::Prefix(MakeTable("SSDT", 36), size), &streams, &path), -1);
    char expected[256];
    snprintf(expected, sizeof expected,
             "Input file %s is too short for a table header (0x%zX bytes)\n", path.c_str(), size);
    EXPECT_EQ(streams.err, expected);
  }
  // A summary needs the whole 36-byte header.
  OptSummary = true;
  const Bytes short_header = MakeTable({.signature = "FACS", .length = 20, .size = 20});
  EXPECT_EQ(DumpFile(short_header, &streams, &path), -1);
  EXPECT_EQ(streams.err, "Input file " + path + " is too short for a table header (0x14 bytes)\n");
  EXPECT_EQ(DumpFile(MakeTable("FACS", 36), &streams, &path), 0);
  EXPECT_EQ(streams.out, "ACPI: FACS 0x0000000000000000 000024\n");
}

// An RSDP file, such as the rsdp.dat that -b writes, is as long as its revision says.
TEST_F(DumpTest, RsdpFilesReadBack) {
  const Bytes v0_whole = MakeRsdp({.revision = 0, .oem_id = "OEMID "});
  Bytes v0 = testing::Prefix(v0_whole, 20);
  Bytes v2 = MakeRsdp({.revision = 2});
  Bytes v2_long = v2;
  testing::PutLe32(v2_long, 20, 40);  // Length 40 in a file of 36 bytes
  std::string path;
  OutputCapture::Result streams;
  struct Case {
    const char* name;
    Bytes file;
    size_t dumped;  // bytes in the dump, or 0 when the file is refused
    std::string refusal;
  };
  const Case cases[] = {
      {"revision 0", v0, 20, ""},
      {"revision 0 with trailing bytes", v0_whole, 20, ""},
      {"revision 2", v2, 36, ""},
      {"revision 2 longer than its file", v2_long, 0,
       "Table length (0x28) is too large for input file (0x24) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output();
    const size_t before = size_;
    EXPECT_EQ(DumpFile(c.file, &streams, &path), c.dumped ? 0 : -1);
    EXPECT_EQ(streams.err, c.dumped ? "" : c.refusal + path + "\n");
    if (!c.dumped) continue;
    const std::string dump = Output().substr(before);
    EXPECT_EQ(dump.substr(0, 26), "RSD  @ 0x0000000000000000\n");
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), c.dumped == 20 ? 4 : 5) << dump;
  }

  // Every shorter prefix is refused by the length its revision byte gives (0 when cut off).
  for (size_t size = 8; size < 36; ++size) {
    SCOPED_TRACE(size);
    const Bytes& whole = size < 20 ? v0 : v2;
    EXPECT_EQ(DumpFile(testing::Prefix(whole, size), &streams, &path), -1);
    char expected[256];
    snprintf(expected, sizeof expected,
             "Table length (0x%X) is too large for input file (0x%zX) %s\n", size < 20 ? 20 : 36,
             size, path.c_str());
    EXPECT_EQ(streams.err, expected);
  }

  // A summary needs no 36-byte header of an RSDP.
  OptSummary = true;
  EXPECT_EQ(DumpFile(v0, &streams, &path), 0);
  EXPECT_EQ(streams.out, "ACPI: RSDP 0x0000000000000000 000014 (v00 OEMID )\n");
  EXPECT_EQ(streams.err, "");
}

TEST_F(DumpTest, VerboseFileLine) {
  OptVerbose = true;
  std::string path;
  OutputCapture::Result streams;
  EXPECT_EQ(DumpFile(MakeTable("DSDT", 40), &streams, &path), 0);
  EXPECT_EQ(streams.err, "Input file:  " + path + " contains table [DSDT], 0x28 (40) bytes\n");
}

TEST_F(DumpTest, SignatureMustHaveFourCharacters) {
  for (const char* text : {"FACPX", "DSD", ""}) {
    OutputCapture capture;
    EXPECT_EQ(RunDumpBySignature(text), -1);
    EXPECT_EQ(capture.Finish().err, std::string("Invalid table signature [") + text +
                                        "]: must be exactly 4 characters\n");
  }
}

// The kernel names the files of a signature SSDT1, SSDT2, ... once it has several, with none for
// instance 0, and numbers tables loaded later on from there. -n dumps every instance the two
// directories hold, in instance order, and stops where no later one is registered.
TEST_F(DumpTest, SignatureDumpsEveryInstanceOfTheTableDirectories) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the table directory; Lengths 37, 38, ... in turn
    std::string lengths;             // the Length column of each summary line, in order
  };
  const Case cases[] = {
      {"several, named from 1", {"FACP", "SSDT3", "SSDT1", "SSDT2"}, "000027 000028 000026 "},
      {"one, then one loaded later", {"SSDT", "dynamic/SSDT2"}, "000025 000026 "},
      {"a gap before a later one", {"SSDT1", "SSDT2", "dynamic/SSDT4"}, "000025 000026 000027 "},
      {"none", {"FACP", "SSDTX"}, ""},
      {"far apart", {"SSDT1", "SSDT300", "dynamic/SSDT4294967295"}, "000025 000026 000027 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetTableSourceState();
    testing::TableDirectories directories;
    uint32_t length = 37;
    for (const std::string& name : c.files) {
      const std::string base = name.substr(name.rfind('/') + 1);
      directories.dir().WriteFile("tables/" + name, Text(MakeTable(base.substr(0, 4), length++)));
    }
    OptSummary = true;

    OutputCapture capture;
    EXPECT_EQ(RunDumpBySignature("ssdt"), 0);
    const OutputCapture::Result output = capture.Finish();
    EXPECT_EQ(output.err, "");
    std::string lengths;
    for (const testing::SummaryLine& line : testing::ParseSummaryLines(output.out)) {
      lengths += line.length + " ";
    }
    EXPECT_EQ(lengths, c.lengths) << output.out;
  }
  testing::ResetTableSourceState();
}

// The registry bounds both loops, not a round count: a machine may have more than 256 tables,
// and more than 256 of one signature.
TEST_F(DumpTest, LoopsGoPast256Tables) {
  testing::ResetTableSourceState();
  testing::TableDirectories directories;
  constexpr int kTables = 260;
  const std::string table = Text(MakeTable("SSDT", 36));
  for (int instance = 1; instance <= kTables; ++instance) {
    directories.dir().WriteFile("tables/SSDT" + std::to_string(instance), table);
  }
  OptSummary = true;
  for (bool by_signature : {false, true}) {
    SCOPED_TRACE(by_signature ? "-n" : "all");
    OutputCapture capture;
    EXPECT_EQ(by_signature ? RunDumpBySignature("SSDT") : RunDumpAll(), 0);
    const OutputCapture::Result output = capture.Finish();
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(std::count(output.out.begin(), output.out.end(), '\n'), kTables);
  }
  testing::ResetTableSourceState();
}

// A memory-mode initialisation that fails (here for want of the dynamic directory) runs again at
// the next use, and a dump of all tables after it still reaches the end of the registry.
TEST_F(DumpTest, FailedMemoryInitialisationRunsAgain) {
  testing::TableDirectories directories;
  testing::FakeMemory& memory = directories.memory();
  const std::string& dynamic = directories.dynamic();
  OptCustomizedTables = false;
  uint64_t fadt = 0x7F000200, apic = 0x7F001400, xsdt = 0x7F000600;
  memory.Put(fadt, testing::MakeFadt(116, {}));
  memory.Put(apic, MakeTable("APIC", 36));
  memory.Put(xsdt, testing::MakeXsdt(std::vector<uint64_t>{fadt, apic}));
  memory.Put(kBiosRsdp, MakeRsdp(2, 0, xsdt));
  ASSERT_EQ(rmdir(dynamic.c_str()), 0);

  TableBuffer table;
  uint64_t address;
  OutputCapture capture;
  StatusCode first = FetchTableBySignature("FACP", 0, &table, &address);
  OutputCapture::Result output = capture.Finish();
  EXPECT_EQ(first, AE_NOT_FOUND);
  EXPECT_EQ(output.err, "Cannot open directory - " + dynamic + "\n");
  EXPECT_FALSE(TablesInitialized);
  EXPECT_EQ(testing::RegistryContents(), (Registry{"RSDP 0", "XSDT 0", "FACP 0", "APIC 0"}));

  // The second run loads again and registers everything once more. The renumbered entries name
  // instances that memory does not hold: a dump of all tables reports each of them and still
  // reaches the end of the registry.
  ASSERT_EQ(mkdir(dynamic.c_str(), 0755), 0);
  OptSummary = true;
  OutputCapture second;
  EXPECT_EQ(RunDumpAll(), 0);
  output = second.Finish();
  EXPECT_TRUE(TablesInitialized);
  EXPECT_EQ(testing::RegistryContents(), (Registry{"RSDP 0", "XSDT 0", "FACP 0", "APIC 0", "RSDP 1",
                                                   "XSDT 1", "FACP 1", "APIC 1"}));
  EXPECT_EQ(output.err,
            "Could not find registered table [RSDP] instance 1\n"
            "Could not find registered table [XSDT] instance 1\n"
            "Could not find registered table [FACP] instance 1\n"
            "Could not find registered table [APIC] instance 1\n");
  EXPECT_EQ(std::count(output.out.begin(), output.out.end(), '\n'), 4) << output.out;
}

// What a dump of all tables and -n show of tables whose file is not simply there under its own
// name: a table file registration renumbered (read from the file it was listed from), a file
// that vanished after it was listed, as a table the firmware unloads does (reported, and both
// runs go on to the end of the registry), and a file whose listed name is not the one built
// from it (read under the built name, which fails).
TEST_F(DumpTest, RegisteredTablesNoSourceHoldsAreNotLost) {
  struct Run {
    int result;
    std::string err;  // "{tables}" stands for the main directory
    Registry dumped;  // "SIGN Length" of each summary line; sorted for a dump of all
  };
  struct Case {
    const char* name;
    bool memory;                     // memory mode, with FACP and an SSDT of Length 40 in memory
    std::vector<std::string> files;  // "directory/NAME:Length" below the scratch directory
    const char* vanished;            // removed after the listing, or null
    std::string listing_err;
    Run all;
    Run ssdt;                      // -n ssdt
    bool xsdt_unreadable = false;  // memory refuses the XSDT's page after the listing
  };
  const std::string missing = "Could not find registered table [SSDT] instance ";
  const Case cases[] = {
      {"memory mode and a table the firmware loaded at run time",
       true,
       {"tables/dynamic/SSDT:41", "tables/dynamic/OEMX:43"},
       nullptr,
       "",
       {0,
        "",
        {"FACP 000074", "OEMX 00002B", "RSDP 000024", "SSDT 000028", "SSDT 000029", "XSDT 000034"}},
       {0, "", {"SSDT 000028", "SSDT 000029"}}},
      {"a renumbered file whose name has another instance",
       false,
       {"tables/SSDT1:37", "tables/dynamic/SSDT1:38", "tables/APIC:39"},
       nullptr,
       "SSDT: Warning unmatched table instance 1, expected 2\n",
       {0, "", {"APIC 000027", "SSDT 000025", "SSDT 000026"}},
       {0, "", {"SSDT 000025", "SSDT 000026"}}},
      {"a file that vanished after the listing",
       false,
       {"tables/SSDT1:37", "tables/SSDT2:38", "tables/SSDT3:39", "tables/APIC:40"},
       "tables/SSDT2",
       "",
       {0, missing + "2\n", {"APIC 000028", "SSDT 000025", "SSDT 000027"}},
       {0, missing + "2\n", {"SSDT 000025", "SSDT 000027"}}},
      {"a listed name that is not the one built from it",
       false,
       {"tables/SSDT01:37"},
       nullptr,
       "",
       {-1,
        "Could not open table file: {tables}/SSDT1\nCould not get ACPI tables, AE_NOT_FOUND\n",
        {}},
       {-1,
        "Could not open table file: {tables}/SSDT1\n"
        "Could not get ACPI table with signature [SSDT], AE_NOT_FOUND\n",
        {}}},
      {"memory mode and a table that cannot be read, then more that can",
       true,
       {"tables/dynamic/OEMX:43"},
       nullptr,
       "",
       {0,
        "Cannot map /dev/mem\nCould not map table header at 0x000000007F002600\n"
        "Could not get ACPI table at index 1, AE_BAD_ADDRESS\n",
        {"FACP 000074", "OEMX 00002B", "RSDP 000024", "SSDT 000028"}},
       {0, "", {"SSDT 000028"}},
       true},
      {"such a name, vanished after the listing",
       false,
       {"tables/SSDT01:37", "tables/SSDT2:38"},
       "tables/SSDT01",
       "",
       {0, missing + "1\n", {"SSDT 000026"}},
       {0, missing + "1\n", {"SSDT 000026"}}},
  };
  const uint64_t fadt = 0x7F000200, ssdt = 0x7F000400, xsdt = 0x7F002600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool by_signature : {false, true}) {
      SCOPED_TRACE(by_signature ? "-n ssdt" : "all tables");
      testing::ResetTableSourceState();
      ResetSettings();
      OptSummary = true;
      OptCustomizedTables = !c.memory;
      testing::TableDirectories directories;
      for (const std::string& file : c.files) {
        const size_t colon = file.find(':');
        const std::string path = file.substr(0, colon);
        const std::string name = path.substr(path.rfind('/') + 1);
        directories.dir().WriteFile(
            path, Text(MakeTable(name.substr(0, 4), std::stoul(file.substr(colon + 1)))));
      }
      testing::FakeMemory& memory = directories.memory();
      memory.Put(fadt, testing::MakeFadt(116, {}));
      memory.Put(ssdt, MakeTable("SSDT", 40));
      memory.Put(xsdt, testing::MakeXsdt(std::vector<uint64_t>{fadt, ssdt}));
      memory.Put(kBiosRsdp, MakeRsdp(2, 0, xsdt));

      OutputCapture capture;
      ASSERT_EQ(InitTableSource(), AE_OK);
      if (c.vanished) {
        ASSERT_EQ(unlink(directories.dir().Join(c.vanished).c_str()), 0);
      }
      if (c.xsdt_unreadable) memory.FailRange(xsdt, 52, EIO);
      EXPECT_EQ(capture.Finish().err, c.listing_err);
      const Run& expected = by_signature ? c.ssdt : c.all;
      OutputCapture run;
      EXPECT_EQ(by_signature ? RunDumpBySignature("ssdt") : RunDumpAll(), expected.result);
      OutputCapture::Result output = run.Finish();
      std::string err = expected.err;
      if (size_t at = err.find("{tables}"); at != std::string::npos) {
        err.replace(at, 8, directories.tables());
      }
      EXPECT_EQ(output.err, err);
      Registry dumped;
      for (const testing::SummaryLine& line : testing::ParseSummaryLines(output.out)) {
        dumped.push_back(line.signature + " " + line.length);
      }
      if (!by_signature) std::sort(dumped.begin(), dumped.end());
      EXPECT_EQ(dumped, expected.dumped) << output.out;
    }
  }
}

// Firmware that legitimately lacks RSDT, DSDT or FACS: a dump of all tables in memory mode shows
// every table it does have, and one that cannot be loaded fails loudly instead of printing
// nothing.
TEST_F(DumpTest, DumpAllInMemoryModeShowsEveryTableOrFails) {
  struct Case {
    const char* name;
    bool with_rsdt;
    uint32_t fadt_length;
    testing::FadtPointers pointers;
    bool use_rsdt;
    std::vector<std::string> dumped;  // signatures in order
    std::string err;
  };
  const uint64_t dsdt = 0x7F000010, facs = 0x7F000100, fadt = 0x7F000200, ssdt = 0x7F000400,
                 xsdt = 0x7F000600, rsdt = 0x7F000800;
  const testing::FadtPointers both = {uint32_t(facs), uint32_t(dsdt), facs, dsdt};
  const Case cases[] = {
      {"no RSDT", false, 276, both, false, {"RSDP", "XSDT", "DSDT", "FACS", "FACP", "SSDT"}, ""},
      {"no FACS",
       true,
       276,
       {0, uint32_t(dsdt), 0, dsdt},
       false,
       {"RSDP", "RSDT", "XSDT", "DSDT", "FACP", "SSDT"},
       ""},
      {"FADT too short for a DSDT",
       true,
       40,
       {uint32_t(facs), 0, 0, 0},
       false,
       {"RSDP", "RSDT", "XSDT", "FACS", "FACP", "SSDT"},
       ""},
      {"-x without an RSDT",
       false,
       276,
       both,
       true,
       {},
       "Could not get ACPI tables, AE_NOT_FOUND\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetTableSourceState();
    ResetSettings();
    OptCustomizedTables = false;
    OptSummary = true;
    OptUseRsdt = c.use_rsdt;
    testing::TableDirectories directories;
    testing::FakeMemory& memory = directories.memory();
    memory.Put(dsdt, MakeTable("DSDT", 36));
    memory.Put(facs, testing::MakeFacs());
    memory.Put(fadt, testing::MakeFadt(c.fadt_length, c.pointers));
    memory.Put(ssdt, MakeTable("SSDT", 36));
    memory.Put(xsdt, testing::MakeXsdt(std::vector<uint64_t>{fadt, ssdt}));
    memory.Put(rsdt, testing::MakeRsdt(std::vector<uint32_t>{uint32_t(fadt), uint32_t(ssdt)}));
    memory.Put(kBiosRsdp, MakeRsdp(2, c.with_rsdt ? uint32_t(rsdt) : 0, xsdt));

    OutputCapture capture;
    int result = RunDumpAll();
    OutputCapture::Result output = capture.Finish();
    EXPECT_EQ(result, c.err.empty() ? 0 : -1);
    EXPECT_EQ(output.err, c.err);
    std::vector<std::string> dumped;
    for (const testing::SummaryLine& line : testing::ParseSummaryLines(output.out)) {
      dumped.push_back(line.signature);
    }
    EXPECT_EQ(dumped, c.dumped) << output.out;
  }
}

// Every road to a binary file refuses a table that is not plausible, and a file of its name
// already in the current directory keeps every byte: -f hands the table to the output, which
// fails the run; the table files and -a refuse it as they read it, and fail too; memory mode
// skips its root-table entry, as any entry that leads to no table, and dumps the rest.
TEST_F(DumpTest, ImplausibleTablesNeverReplaceBinaryFiles) {
  const uint64_t fadt = 0x7F000200, apic = 0x7F001400, xsdt = 0x7F000600;
  Bytes bad_length = MakeTable({.signature = "APIC", .length = 72, .size = 72});
  testing::PutLe32(bad_length, 4, 10);
  const std::string length_err = "Table length (0x0000000A) is invalid\n";
  const std::string skipped = "Skipping XSDT entry 1 at 0x000000007F001400, AE_BAD_HEADER\n";
  enum Road { kFile, kAll, kSignature, kAddress };
  struct Case {
    const char* name;
    bool memory;
    Road road;
    int result;
    std::string err;
    std::vector<std::string> files;  // in the current directory afterwards, sorted
  };
  const std::vector<std::string> apic_only = {"apic.dat"};
  const Case cases[] = {
      {"-f", false, kFile, -1, length_err + length_err, apic_only},
      {"table files, all", false, kAll, -1,
       length_err + "Could not get ACPI tables, AE_BAD_HEADER\n", apic_only},
      {"table files, -n", false, kSignature, -1,
       length_err + "Could not get ACPI table with signature [APIC], AE_BAD_HEADER\n", apic_only},
      {"-a", false, kAddress, -1,
       length_err + "Could not get table at 0x000000007F001400, AE_BAD_HEADER\n", apic_only},
      {"memory, all", true, kAll, 0, length_err + skipped,
       {"apic.dat", "facp.dat", "rsdp.dat", "xsdt.dat"}},
      {"memory, -n", true, kSignature, 0, length_err + skipped, apic_only},
  };
  const std::string good = Text(MakeTable("APIC", 72));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetTableSourceState();
    ResetSettings();
    OptBinary = true;
    OptCustomizedTables = !c.memory;
    testing::TableDirectories directories;
    testing::FakeMemory& memory = directories.memory();
    if (c.memory) {
      memory.Put(fadt, testing::MakeFadt(116, {}));
      memory.Put(xsdt, testing::MakeXsdt(std::vector<uint64_t>{fadt, apic}));
      memory.Put(kBiosRsdp, MakeRsdp(2, 0, xsdt));
    } else {
      directories.dir().WriteFile("tables/APIC", Text(bad_length));
    }
    memory.Put(apic, bad_length);
    const std::string input = directories.dir().WriteFile("input.dat", Text(bad_length));

    testing::ScratchDir cwd_dir;
    cwd_dir.WriteFile("apic.dat", good);
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(cwd_dir.path().c_str()), 0);
    OutputCapture capture;
    int result = 0;
    switch (c.road) {
      case kFile:
        result = RunDumpFromFile(input.c_str());
        break;
      case kAll:
        result = RunDumpAll();
        break;
      case kSignature:
        result = RunDumpBySignature("apic");
        break;
      case kAddress:
        result = RunDumpByAddress("0x7F001400");
        break;
    }
    const OutputCapture::Result streams = capture.Finish();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(streams.err, c.err);
    EXPECT_EQ(streams.out, "");
    EXPECT_EQ(testing::ReadFileContent(cwd_dir.Join("apic.dat")), good);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(cwd_dir.path())) {
      files.push_back(entry.path().filename());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
  }
  testing::ResetTableSourceState();
}

TEST_F(DumpTest, UnconvertibleAddressIsRefused) {
  OutputCapture capture;
  EXPECT_EQ(RunDumpByAddress("0x10000000000000000"), -1);
  EXPECT_EQ(capture.Finish().err, "0x10000000000000000: Could not convert to a physical address\n");
}

}  // namespace
}  // namespace halvorn
