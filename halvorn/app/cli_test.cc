/*
 * Tests option scanning, the action list's limit and a whole run over firmware placed above 4 GiB.
 * ScanAll turns a list of strings into an argv, calls ScanOption until it returns -1 and records
 * each option with its argument, the final ScanIndex and what went to stderr. The table-driven
 * tests compare that record case by case. The RunHalvorn test lays out firmware in a
 * TableDirectories fixture and reads the summary output back as "SIGN address" pairs. Process
 * state is reset around each run because scanning and actions keep global state between calls.
 */
#include "halvorn/app/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvorn/testing/capture.h"
#include "halvorn/testing/state.h"
#include "halvorn/testing/summary_lines.h"
#include "halvorn/testing/table_directories.h"

namespace halvorn {
namespace {

// Going by the cases, a letter followed by ':' takes a required argument, e.g. "-afoo" and "-a
// foo" both give 'a' with "foo".
constexpr char kOptions[] = "?a:bc:f:hn:o:r:sv^xz";

// One ScanOption result: the character and the argument it carries ("" for none).
struct Step {
  int option;
  std::string argument;
  // The defaulted equality lets EXPECT_EQ compare whole vectors of steps.
  bool operator==(const Step&) const = default;
};

// Lets GoogleTest print a failing Step as its code, character and argument, e.g. {98 'b', ""}.
void PrintTo(const Step& step, std::ostream* os) {
  *os << "{" << step.option << " '" << char(step.option) << "', \"" << step.argument << "\"}";
}

struct ScanResult {
  std::vector<Step> steps;
  // ScanIndex once ScanOption returned -1: the first argv index not read as an option. Since
  // argv[0] is the program name, 1 means nothing was consumed.
  int index_at_end;
  std::string err;
};

ScanResult ScanAll(const std::vector<std::string>& args, const char* options = kOptions) {
  // storage owns the strings and argv points into them, so storage must outlive the scan. argv
  // ends in nullptr, as main's does.
  std::vector<std::string> storage = {"halvorn"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  // ScanIndex and OptionArgument are globals, so a scan left over from a previous case would start
  // mid-argv.
  testing::ResetProcessState();

  ScanResult result;
  testing::OutputCapture capture;
  for (int option; (option = ScanOption(int(storage.size()), argv.data(), options)) != -1;) {
    // A null OptionArgument becomes "" so options without an argument compare equal to the
    // expected {'b', ""}.
    result.steps.push_back({option, OptionArgument ? OptionArgument : ""});
    // Stops after 21 steps, so a scanner that never returns -1 fails the test instead of hanging
    // it.
    if (result.steps.size() > 20) break;
  }
  result.index_at_end = ScanIndex;
  result.err = capture.Finish().err;
  return result;
}

TEST(ScanOption, ReadsOptionsAsTheOptionStringSays) {
  struct Case {
    std::vector<std::string> args;
    std::vector<Step> steps;
    int index_at_end;
    std::string err;
  } cases[] = {
      {{}, {}, 1, ""},
      {{"-b", "-s"}, {{'b', ""}, {'s', ""}}, 3, ""},
      {{"-bs"}, {{'b', ""}, {'s', ""}}, 2, ""},
      // A required argument: the rest of the argument, else the whole next one.
      {{"-afoo"}, {{'a', "foo"}}, 2, ""},
      {{"-a", "foo"}, {{'a', "foo"}}, 3, ""},
      {{"-bnDSDT"}, {{'b', ""}, {'n', "DSDT"}}, 2, ""},
      {{"-o", "-b"}, {{'o', "-b"}}, 3, ""},
      {{"-o"}, {{'?', ""}}, 2, "Option requires an argument: -o\n"},
      // The suboption of -v is the rest of the argument or "^"; the next one is never taken.
      {{"-v"}, {{'v', "^"}}, 2, ""},
      {{"-vd"}, {{'v', "d"}}, 2, ""},
      {{"-v", "d"}, {{'v', "^"}}, 2, ""},
      {{"-xx"}, {{'x', ""}, {'x', ""}}, 2, ""},
      // Illegal letters report, step on, and keep the previous argument.
      {{"-q"}, {{'?', ""}}, 2, "Illegal option: -q\n"},
      {{"-aX", "-qb"}, {{'a', "X"}, {'?', "X"}, {'b', ""}}, 3, "Illegal option: -q\n"},
      {{"-:"}, {{'?', ""}}, 2, "Illegal option: -:\n"},
      // '?' and '^' are looked up like letters.
      {{"-?"}, {{'?', ""}}, 2, ""},
      {{"-^"}, {{'^', ""}}, 2, ""},
      // The options end at "--" (consumed), at "-" and at a non-option (both left unread).
      {{"--", "-b"}, {}, 2, ""},
      {{"-", "-b"}, {}, 1, ""},
      {{"-b", "file", "-s"}, {{'b', ""}}, 2, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    // The arguments joined with trailing spaces label a failing case.
    for (auto& a : c.args) name += a + " ";
    const ScanResult result = ScanAll(c.args);
    EXPECT_EQ(result.steps, c.steps) << name;
    EXPECT_EQ(result.index_at_end, c.index_at_end) << name;
    EXPECT_EQ(result.err, c.err) << name;
  }
}

TEST(ScanOption, OptionalAndSuboptionMarkers) {
  struct Case {
    std::vector<std::string> args;
    std::vector<Step> steps;
    std::string err;
  } cases[] = {
      {{"-pX"}, {{'p', "X"}}, ""},
      {{"-p", "next"}, {{'p', "next"}}, ""},
      {{"-p"}, {{'p', ""}}, ""},
      {{"-kX"}, {{'k', "X"}}, ""},
      {{"-k", "next"}, {{'?', ""}}, "Option requires a single-character suboption: -k\n"},
  };
  for (const Case& c : cases) {
    // Going by the cases, '+' makes the argument optional: the rest of the argument, else the next
    // one, else "". '|' demands a suboption in the same argument, so "-k next" is an error.
    const ScanResult result = ScanAll(c.args, "p+k|");
    EXPECT_EQ(result.steps, c.steps) << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
  }
}

TEST(AppendAction, HoldsThirtyTwoActions) {
  testing::ResetProcessState();
  // Fills all kMaxActions slots; the next append must fail without changing the count or the last
  // entry.
  for (uint32_t i = 0; i < kMaxActions; ++i) ASSERT_EQ(AppendAction("DSDT", DumpBySignature), 0);
  testing::OutputCapture capture;
  EXPECT_EQ(AppendAction("FACP", DumpBySignature), -1);
  EXPECT_EQ(capture.Finish().err, "Too many table options (max 32)\n");
  EXPECT_EQ(ActionCount, kMaxActions);
  EXPECT_STREQ(ActionList[kMaxActions - 1].argument, "DSDT");
  // Leaves no full action list behind for later tests.
  testing::ResetProcessState();
}

// Addresses above 4 GiB given on the command line (-r, -a) or read from the firmware's 64-bit
// pointers reach the tables there and are printed whole.
TEST(RunHalvorn, AddressesAboveFourGiB) {
  // The decimal form in the cases is the same address: 0x140003000 = 5368709120 + 12288 =
  // 5368721408.
  constexpr uint64_t kBiosRsdp = 0xF0000, kHighRsdp = testing::kHighTables + 0x3000;
  struct Case {
    std::vector<std::string> args;
    uint64_t rsdp;
    std::vector<std::string> listed;  // "SIGN address" of each summary line
  };
  // Where PutSplitFirmware lays the tables out.
  const std::string bios = "0x00000000000F0000", high_rsdp = "0x0000000140003000",
                    rsdt = "0x000000007F000A10", xsdt = "0x0000000140000FF0",
                    dsdt = "0x0000000140000010", facs = "0x0000000140000210",
                    fadt = "0x0000000140000410", ssdt = "0x0000000140000610",
                    apic = "0x0000000140000810";
  const std::vector<std::string> tables = {"XSDT " + xsdt, "DSDT " + dsdt, "FACS " + facs,
                                           "FACP " + fadt, "SSDT " + ssdt, "APIC " + apic};
  // A full summary lists the RSDP, then the RSDT, then the remaining tables in this order.
  auto with_rsdp = [&](const std::string& rsdp) {
    std::vector<std::string> listed = {"RSDP " + rsdp, "RSDT " + rsdt};
    listed.insert(listed.end(), tables.begin(), tables.end());
    return listed;
  };
  const Case cases[] = {
      {{"-c", "off", "-s"}, kBiosRsdp, with_rsdp(bios)},
      {{"-c", "off", "-s", "-r", "0x140003000"}, kHighRsdp, with_rsdp(high_rsdp)},
      {{"-c", "off", "-s", "-r", "5368721408"}, kHighRsdp, with_rsdp(high_rsdp)},
      {{"-c", "off", "-s", "-a", "0x140000610", "-a", "0x140000FF0"},
       kBiosRsdp,
       {"SSDT " + ssdt, "XSDT " + xsdt}},
      {{"-s", "-a", "0x140000010"}, kBiosRsdp, {"DSDT " + dsdt}},
  };
  for (const Case& c : cases) {
    // The last argument tells the cases apart in a failure trace.
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    testing::ResetProcessState();
    testing::TableDirectories directories;
    // With kBiosRsdp the RSDP sits at 0xF0000 and is found without -r. With kHighRsdp it is only
    // reached through -r.
    testing::PutSplitFirmware(directories.memory(), c.rsdp);
    std::vector<std::string> storage = {"halvorn"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    testing::OutputCapture capture;
    const int status = RunHalvorn(int(storage.size()), argv.data());
    const testing::OutputCapture::Result output = capture.Finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.err, "");
    std::vector<std::string> listed;
    // Each address is compared as printed, all 16 hex digits, so a truncated high half would show,
    // e.g. as 0x0000000040000610 for the SSDT.
    for (const testing::SummaryLine& line : testing::ParseSummaryLines(output.out)) {
      listed.push_back(line.signature + " " + line.address);
    }
    EXPECT_EQ(listed, c.listed) << output.out;
  }
  testing::ResetProcessState();
}

}  // namespace
}  // namespace halvorn
