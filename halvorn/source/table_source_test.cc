#include "halvorn/source/table_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "halvorn/common/settings.h"
#include "halvorn/source/registry.h"
#include "halvorn/testing/capture.h"
#include "halvorn/testing/fake_memory.h"
#include "halvorn/testing/state.h"
#include "halvorn/testing/table_directories.h"
#include "halvorn/testing/tables.h"

namespace halvorn {
namespace {

using testing::Bytes;
using testing::MakeFadt;
using testing::MakeRsdp;
using testing::MakeTable;
using testing::MakeXsdt;
using testing::OutputCapture;
using testing::RegistryContents;
using Registry = std::vector<std::string>;

constexpr uint64_t kBiosRsdp = 0xF0000;
constexpr char kMain[] = "tables";
constexpr char kDynamic[] = "tables/dynamic";

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes Copied(const TableBuffer& table) {
  return table ? Bytes(table.data.get(), table.data.get() + table.size) : Bytes();
}

class TableSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetProcessState(); }
  void TearDown() override { testing::ResetProcessState(); }

  // A table file in "tables" or "tables/dynamic" whose payload byte tells the copies apart.
  void PutFile(const std::string& directory, const std::string& name, uint8_t mark) {
    Bytes table = MakeTable(name.substr(0, 4), 37, Bytes{mark});
    directories_.dir().WriteFile(directory + "/" + name, Text(table));
  }

  // One FetchTableBySignature with what it printed; the payload byte of the table, or -1.
  struct Outcome {
    StatusCode status;
    int mark;
    uint64_t address;
    std::string err;
  };
  Outcome BySignature(const char* signature, uint32_t instance) {
    TableBuffer table;
    uint64_t address = 1;
    OutputCapture capture;
    StatusCode status = FetchTableBySignature(signature, instance, &table, &address);
    OutputCapture::Result output = capture.Finish();
    EXPECT_EQ(output.out, "");
    if (status != AE_OK) {
      EXPECT_FALSE(table) << "a table handed out with a failure";
    }
    int mark = table && table.size > 36 ? table.data[36] : -1;
    return {status, mark, address, output.err};
  }

  // Every index until the first failure: "SIGN instance mark" per table, and the status that
  // ended the run.
  std::pair<std::vector<std::string>, StatusCode> FetchAll() {
    std::vector<std::string> fetched;
    for (uint32_t index = 0;; ++index) {
      TableBuffer table;
      TableName name = {{'-', '-', '-', '-'}, 99};
      uint64_t address = 1;
      StatusCode status = FetchTableByIndex(index, &table, &name, &address);
      if (status != AE_OK) {
        if (table) fetched.push_back("a table handed out with a failure");
        return {fetched, status};
      }
      // Appended piece by piece: GCC 12 warns (-Wrestrict) falsely on chains of operator+.
      std::string entry(reinterpret_cast<const char*>(table.data.get()), 4);
      entry += " ";
      entry += std::to_string(name.instance);
      if (table.size > 36) entry.append(" ").append(std::to_string(table.data[36]));
      if (address != 0) entry.append(" @").append(std::to_string(address));
      fetched.push_back(entry);
    }
  }

  testing::TableDirectories directories_;
  testing::FakeMemory& memory_ = directories_.memory();
  const std::string& tables_ = directories_.tables();
  const std::string& dynamic_ = directories_.dynamic();
};

TEST_F(TableSourceTest, SysfsIndexOrderThenDynamic) {
  PutFile(kMain, "FACP", 1);
  PutFile(kMain, "SSDT1", 2);
  PutFile(kMain, "SSDT2", 3);
  PutFile(kDynamic, "SSDT3", 4);
  PutFile(kDynamic, "OEMX", 5);

  OutputCapture capture;
  auto [fetched, end] = FetchAll();
  OutputCapture::Result output = capture.Finish();
  EXPECT_EQ(end, AE_LIMIT);
  EXPECT_TRUE(TablesInitialized);
  // Within one directory the order is the directory's own; the main directory comes first.
  ASSERT_EQ(fetched.size(), 5u);
  Registry main_part(fetched.begin(), fetched.begin() + 3);
  Registry dynamic_part(fetched.begin() + 3, fetched.end());
  std::sort(main_part.begin(), main_part.end());
  std::sort(dynamic_part.begin(), dynamic_part.end());
  EXPECT_EQ(main_part, (Registry{"FACP 0 1", "SSDT 1 2", "SSDT 2 3"}));
  EXPECT_EQ(dynamic_part, (Registry{"OEMX 0 5", "SSDT 3 4"}));
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(output.out, "");
}

TEST_F(TableSourceTest, EmptySourcesEndAtIndexZero) {
  TableBuffer table;
  TableName name;
  uint64_t address;
  EXPECT_EQ(FetchTableByIndex(0, &table, &name, &address), AE_LIMIT);
  EXPECT_TRUE(TablesInitialized);
}

// Each listed table is read from its own file, as the listing found it: files that appear after
// the listing are not seen, and an instance the main directory lacks is read from the dynamic
// directory's file even when the main directory gains one of that name.
TEST_F(TableSourceTest, ListedTablesAreReadFromTheirOwnFiles) {
  PutFile(kMain, "SSDT", 1);
  PutFile(kMain, "SSDT3", 2);
  PutFile(kDynamic, "SSDT2", 3);  // fills the main directory's gap
  PutFile(kMain, "FACP", 4);
  PutFile(kDynamic, "FACP", 5);            // registered as FACP 1
  directories_.dir().WriteFile("tables/MCFG", "short");  // AE_BAD_HEADER
  PutFile(kDynamic, "MCFG", 6);            // registered as MCFG 1
  ASSERT_EQ(InitTableSource(), AE_OK);
  PutFile(kMain, "SSDT2", 7);
  PutFile(kMain, "SSDT1", 8);
  PutFile(kDynamic, "APIC", 9);

  struct Case {
    const char* signature;
    uint32_t instance;
    StatusCode status;
    int mark;
  };
  const Case cases[] = {
      {"SSDT", 0, AE_OK, 1},    {"SSDT", 1, AE_LIMIT, 0},      {"SSDT", 2, AE_OK, 3},
      {"SSDT", 3, AE_OK, 2},    {"SSDT", 4, AE_LIMIT, 0},      {"FACP", 0, AE_OK, 4},
      {"FACP", 1, AE_OK, 5},    {"MCFG", 0, AE_BAD_HEADER, 0}, {"MCFG", 1, AE_OK, 6},
      {"APIC", 0, AE_LIMIT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signature) + " " + std::to_string(c.instance));
    Outcome outcome = BySignature(c.signature, c.instance);
    EXPECT_EQ(outcome.status, c.status);
    std::string err =
        c.status == AE_BAD_HEADER ? "Could not read table header: " + tables_ + "/MCFG\n" : "";
    EXPECT_EQ(outcome.err, err);
    if (c.status != AE_OK) continue;
    EXPECT_EQ(outcome.mark, c.mark);
    EXPECT_EQ(outcome.address, 0u);
  }

  // Without the dynamic directory its files are neither listed nor read.
  testing::ResetTableSourceState();
  OptDynamicTables = false;
  EXPECT_EQ(BySignature("SSDT", 2).mark, 7);
  EXPECT_EQ(BySignature("FACP", 1).status, AE_LIMIT);
}

TEST_F(TableSourceTest, MissingDynamicDirectoryFailsEveryFetchUntilItAppears) {
  ASSERT_EQ(rmdir(dynamic_.c_str()), 0);
  PutFile(kMain, "SSDT1", 1);
  PutFile(kMain, "FACP", 2);
  TableBuffer table;
  TableName name;
  uint64_t address;
  std::string cannot_open = "Cannot open directory - " + dynamic_ + "\n";

  OutputCapture first;
  StatusCode by_index = FetchTableByIndex(0, &table, &name, &address);
  EXPECT_EQ(first.Finish().err, cannot_open);
  EXPECT_EQ(by_index, AE_NOT_FOUND);
  EXPECT_FALSE(TablesInitialized);
  EXPECT_EQ(TableRegistry.count, 2u);

  // Each fetch initialises again and registers the main directory once more.
  OutputCapture second;
  StatusCode by_signature = FetchTableBySignature("FACP", 0, &table, &address);
  StatusCode at_address = FetchTableAtAddress(0, &table);
  OutputCapture::Result output = second.Finish();
  EXPECT_EQ(by_signature, AE_NOT_FOUND);
  EXPECT_EQ(at_address, AE_NOT_FOUND);
  EXPECT_EQ(TableRegistry.count, 6u);
  EXPECT_EQ(output.err, "SSDT: Warning unmatched table instance 1, expected 2\n" + cannot_open +
                            "SSDT: Warning unmatched table instance 1, expected 3\n" + cannot_open);

  ASSERT_EQ(mkdir(dynamic_.c_str(), 0755), 0);
  OutputCapture third;
  auto [fetched, end] = FetchAll();
  third.Finish();
  EXPECT_TRUE(TablesInitialized);
  EXPECT_EQ(end, AE_LIMIT);
  // Each registration of a file, renumbered or not, is read from that file (in the
  // directory's own order, so compared sorted).
  Registry registry = RegistryContents();
  std::sort(registry.begin(), registry.end());
  EXPECT_EQ(registry, (Registry{"FACP 0", "FACP 1", "FACP 2", "FACP 3", "SSDT 1", "SSDT 2",
                                "SSDT 3", "SSDT 4"}));
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (Registry{"FACP 0 2", "FACP 1 2", "FACP 2 2", "FACP 3 2", "SSDT 1 1",
                               "SSDT 2 1", "SSDT 3 1", "SSDT 4 1"}));
}

TEST_F(TableSourceTest, FetchAtAddressReadsMemoryInEitherMode) {
  uint64_t apic = 0x7F000FF0;
  Bytes apic_bytes = MakeTable("APIC", 44, Bytes{9});
  memory_.Put(apic, apic_bytes);
  memory_.Put(kBiosRsdp, MakeRsdp(0, 0x1000, 0));

  for (bool customized : {true, false}) {
    SCOPED_TRACE(customized ? "sysfs mode" : "memory mode");
    if (!customized) {
      // Memory mode needs firmware to initialise: an RSDP whose RSDT lists a FADT.
      memory_.Put(0x1000, testing::MakeRsdt(std::vector<uint32_t>{0x2000}));
      memory_.Put(0x2000, MakeFadt(116, {}));
    }
    testing::ResetTableSourceState();
    OptCustomizedTables = customized;
    TableBuffer table;
    EXPECT_EQ(FetchTableAtAddress(0, &table), AE_BAD_ADDRESS);
    EXPECT_TRUE(TablesInitialized);
    ASSERT_EQ(FetchTableAtAddress(apic, &table), AE_OK);
    EXPECT_EQ(Copied(table), apic_bytes);
    ASSERT_EQ(FetchTableAtAddress(kBiosRsdp, &table), AE_OK);
    EXPECT_EQ(table.size, 20u) << "an RSDP is copied with its own length";
  }
}

TEST_F(TableSourceTest, UnreadableMemoryOnlyFailsFetchAtAddress) {
  PutFile(kMain, "FACP", 1);
  memory_.FailOpen(EACCES);
  TableBuffer table;
  TableName name;
  uint64_t address;
  OutputCapture capture;
  StatusCode by_index = FetchTableByIndex(0, &table, &name, &address);
  StatusCode at_address = FetchTableAtAddress(0x7F000000, &table);
  OutputCapture::Result output = capture.Finish();
  EXPECT_EQ(by_index, AE_OK);
  EXPECT_EQ(at_address, AE_ACCESS);
  EXPECT_FALSE(table);
  EXPECT_EQ(output.err, "Cannot open /dev/mem\nCould not map table header at 0x000000007F000000\n");
}

TEST_F(TableSourceTest, MemoryModeDeliversEveryRegisteredTable) {
  // Revision 2 without an RSDT and a FADT without a FACS: each registered table can be fetched,
  // so a dump of all tables reaches the end.
  OptCustomizedTables = false;
  uint64_t dsdt = 0x7F000010, fadt = 0x7F000200, ssdt = 0x7F000400, xsdt = 0x7F000600;
  memory_.Put(dsdt, MakeTable("DSDT", 37, Bytes{7}));
  memory_.Put(fadt, MakeFadt(276, {0, 0, 0, dsdt}));
  memory_.Put(ssdt, MakeTable("SSDT", 37, Bytes{8}));
  // The root table lists the DSDT as well: registered as DSDT 1, which memory does not hold
  // (the FADT has one DSDT pointer), so the dynamic directory's file of that name stands in.
  memory_.Put(xsdt, MakeXsdt(std::vector<uint64_t>{fadt, ssdt, dsdt}));
  memory_.Put(kBiosRsdp, MakeRsdp(2, 0, xsdt));
  PutFile(kDynamic, "SSDT5", 9);  // not in memory: read from its own file
  PutFile(kDynamic, "DSDT1", 6);  // registered as DSDT 2, and read for DSDT 1 too

  OutputCapture capture;
  auto [fetched, end] = FetchAll();
  OutputCapture::Result output = capture.Finish();
  EXPECT_EQ(end, AE_LIMIT);
  auto at = [](uint64_t address) { return " @" + std::to_string(address); };
  ASSERT_EQ(fetched.size(), 8u);
  std::sort(fetched.begin() + 6, fetched.end());  // the dynamic directory's own order
  EXPECT_EQ(fetched, (std::vector<std::string>{
                         "RSD  0" + at(kBiosRsdp),
                         "XSDT 0 0" + at(xsdt),
                         "DSDT 0 7" + at(dsdt),
                         "FACP 0 0" + at(fadt),
                         "SSDT 0 8" + at(ssdt),
                         "DSDT 1 6",
                         "DSDT 2 6",
                         "SSDT 5 9",
                     }));
  EXPECT_EQ(output.err, "DSDT: Warning unmatched table instance 1, expected 2\n");
  EXPECT_EQ(output.out, "");
}

TEST_F(TableSourceTest, FirmwareThatCannotLoadIsNotAnEmptySource) {
  // Revision 2 without either root table's address: loading stops at AE_LIMIT, which the
  // fetches must not hand on as "no table here".
  OptCustomizedTables = false;
  memory_.Put(kBiosRsdp, MakeRsdp(2, 0, 0));
  TableBuffer table;
  TableName name;
  uint64_t address;
  EXPECT_EQ(FetchTableByIndex(0, &table, &name, &address), AE_NOT_FOUND);
  EXPECT_EQ(FetchTableBySignature("SSDT", 0, &table, &address), AE_NOT_FOUND);
  EXPECT_EQ(FetchTableAtAddress(0, &table), AE_NOT_FOUND);
  EXPECT_FALSE(TablesInitialized);
}

}  // namespace
}  // namespace halvorn
