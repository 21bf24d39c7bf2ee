#include "brantel/report.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "brantel/channel.h"
#include "brantel/testing/fake_device.h"
#include "gtest/gtest.h"

namespace brantel {
namespace {

constexpr uint32_t kCodeVersionsCommand = 0x0480001A;
constexpr size_t kEntry0 = 85;

const VersionEntries kTwoEntries = {{"Firmware", "1.2.3"}, {"Recovery", "0.9"}};
const std::string kTwoLines = "Firmware:\t1.2.3\nRecovery:\t0.9\n";
const std::string kNoInterface =
    "Unable to find a Varnhold interface - run sudo modprobe ostelcore and retry.\n"
    "If you receive the same error, this system does not have Dravik\n";

VersionEntries ManyEntries(size_t count) { return VersionEntries(count, {"L", "V"}); }

std::string Lines(const VersionEntries& entries) {
  std::string text;
  for (const auto& [label, version] : entries) text += label + ":\t" + version + "\n";
  return text;
}

FakeExchange Answer(std::vector<uint8_t> bytes) { return FakeExchange().Answer(std::move(bytes)); }

struct RunResult {
  std::string out;
  std::string err;
  int status;
};

// Runs the report over `device`. Standard output goes to `out` when one is given, which the
// result then leaves empty, and is captured otherwise.
RunResult RunWith(FakeDevice& device, std::vector<const char*> argv = {"brantel"},
                  FILE* out = nullptr) {
  MemoryStream captured;
  MemoryStream err;
  int status = RunReport(static_cast<int>(argv.size()), argv.data(), device,
                         out != nullptr ? out : captured.file(), err.file());
  return RunResult{captured.Text(), err.Text(), status};
}

struct Case {
  const char* name;
  std::vector<FakeExchange> exchanges;
  std::string out;
  std::string err;
  int status;
};

// Runs the case with standard output on `out` (captured when none is given, see RunWith).
void Check(const Case& c, uint32_t max_message_length = 4096, FILE* out = nullptr) {
  SCOPED_TRACE(c.name);
  FakeDevice device;
  device.max_message_length = max_message_length;
  device.exchanges = c.exchanges;
  RunResult run = RunWith(device, {"brantel"}, out);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status, c.status);
  // Whatever happened, the descriptor is closed exactly once.
  EXPECT_EQ(device.closed, std::vector<int>{FakeDevice::kDescriptor});
}

TEST(Report, Present) {
  const std::string kProvisioned = "Dravik present: true\nDravik provisioning state: provisioned\n";
  const Case cases[] = {
      {"two entries",
       {Answer(CodeVersionsResponse(kTwoEntries)), Answer(ProvisioningStateResponse(2))},
       kProvisioned + kTwoLines,
       "",
       0},
      {"count 0, length 73",
       {Answer(CodeVersionsResponse({})), Answer(ProvisioningStateResponse(2))},
       kProvisioned,
       "",
       0},
      {"43 trailing bytes",
       {Answer(Extended(CodeVersionsResponse(kTwoEntries), std::vector<uint8_t>(43, 'x'))),
        Answer(ProvisioningStateResponse(2))},
       kProvisioned + kTwoLines,
       "",
       0},
      {"50 entries",
       {Answer(CodeVersionsResponse(ManyEntries(50))), Answer(ProvisioningStateResponse(2))},
       kProvisioned + Lines(ManyEntries(50)),
       "",
       0},
      {"empty version",
       {Answer(CodeVersionsResponse({{"Boot", ""}})), Answer(ProvisioningStateResponse(2))},
       kProvisioned + "Boot:\t\n",
       "",
       0},
      // Full 20-character label: the print stops at the field's end, not at the version length.
      {"20-character label",
       {Answer(CodeVersionsResponse({{"ABCDEFGHIJKLMNOPQRST", "1"}})),
        Answer(ProvisioningStateResponse(2))},
       kProvisioned + "ABCDEFGHIJKLMNOPQRST:\t1\n",
       "",
       0},
      // Label printed up to its first NUL, whatever its length says.
      {"label shorter than its length",
       {Answer(Patched(CodeVersionsResponse({{"Boot", "7"}}), kEntry0, 9, 2)),
        Answer(ProvisioningStateResponse(2))},
       kProvisioned + "Boot:\t7\n",
       "",
       0},
      // A version of length 22 whose NUL lies in the trailing bytes: valid, but printed only to the
      // end of its 20-byte field.
      {"version running past its field",
       {Answer(Patched(
            Extended(CodeVersionsResponse({{"Boot", "ABCDEFGHIJKLMNOPQRST"}}), {'u', 'v', 0}),
            kEntry0 + 22, 22, 2)),
        Answer(ProvisioningStateResponse(2))},
       kProvisioned + "Boot:\tABCDEFGHIJKLMNOPQRST\n",
       "",
       0},
      // The last version fills its field: its NUL is the buffer's first byte past the response.
      {"last version of 20 characters",
       {Answer(CodeVersionsResponse({{"A", "ABCDEFGHIJKLMNOPQRST"}})),
        Answer(ProvisioningStateResponse(2))},
       kProvisioned + "A:\tABCDEFGHIJKLMNOPQRST\n",
       "",
       0},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Report, ProvisioningStates) {
  const struct {
    uint8_t state;
    const char* line;
  } states[] = {
      {0, "Dravik provisioning state: unprovisioned"},
      {1, "Dravik provisioning state: being provisioned"},
      {2, "Dravik provisioning state: provisioned"},
      {3, "Dravik provisioning state: unknown"},
      {255, "Dravik provisioning state: unknown"},
  };
  for (const auto& s : states) {
    Check({s.line,
           {Answer(CodeVersionsResponse(kTwoEntries)), Answer(ProvisioningStateResponse(s.state))},
           "Dravik present: true\n" + std::string(s.line) + "\n" + kTwoLines,
           "",
           0});
  }
}

TEST(Report, ProvisioningExchangeFails) {
  const std::string kOut = "Dravik present: true\nDravik provisioning state: unknown\n" + kTwoLines;
  const std::string kUnable = "Unable to get provisioning state\n";
  const FakeExchange kVersions = Answer(CodeVersionsResponse(kTwoEntries));
  const Case cases[] = {
      {"controller status",
       {kVersions, Answer(Patched(ProvisioningStateResponse(2), 12, 0x22, 4))},
       kOut,
       kUnable,
       0},
      {"malformed",
       {kVersions, Answer(Patched(ProvisioningStateResponse(2), 4, kCodeVersionsCommand, 4))},
       kOut,
       kUnable,
       0},
      {"empty", {kVersions, FakeExchange()}, kOut, kUnable, 0},
      {"no buffer", {kVersions, FakeExchange().RefuseBuffer()}, kOut, kUnable, 0},
      {"silent", {kVersions}, kOut, "Error: write failed on timeout with status\n" + kUnable, 0},
      {"read error",
       {kVersions, FakeExchange().ReadFails(EIO)},
       kOut,
       "Error: read failed with status -1 Input/output error\n" + kUnable,
       0},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Report, NotPresent) {
  const Case cases[] = {
      {"empty response", {FakeExchange()}, "Dravik present: false\n", "", 0},
      {"status 0x4000",
       {Answer(Patched(CodeVersionsResponse(kTwoEntries), 12, 0x4000, 4))},
       "Dravik present: false\n",
       "",
       0},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Report, CodeVersionsExchangeFails) {
  const std::string kError = "An error has occurred\n";
  const std::vector<uint8_t> kGood = CodeVersionsResponse(kTwoEntries);
  const Case cases[] = {
      {"controller status", {Answer(Patched(kGood, 12, 0x22, 4))}, "", kError, 1},
      {"minor version 0", {Answer(Patched(kGood, 1, 0, 1))}, "", kError, 1},
      {"wrong command", {Answer(Patched(kGood, 4, 0x04800011, 4))}, "", kError, 1},
      {"length mismatch", {Answer(Patched(kGood, 8, 200, 4))}, "", kError, 1},
      {"no buffer", {FakeExchange().RefuseBuffer()}, "", kError, 1},
      {"silent", {}, "", "Error: write failed on timeout with status\n" + kError, 1},
      {"write error",
       {FakeExchange().WriteReturns(-1, EPIPE)},
       "",
       "Error: write failed with status -1 Broken pipe\n" + kError,
       1},
      {"wait error",
       {FakeExchange().WaitReturns(-1, false, EINTR)},
       "",
       "Error: write failed on select with status -1\n" + kError,
       1},
      {"short write", {FakeExchange().WriteReturns(6).Answer(kGood)}, "", kError, 1},
  };
  for (const Case& c : cases) Check(c);
  // A buffer that holds the response exactly, and a read that claims one byte more, with a
  // header and count that agree with the claim: trusting it would copy past the buffer.
  Check({"read claims more than the buffer",
         {Answer(Patched(kGood, 8, static_cast<uint32_t>(kGood.size() + 1 - 12), 4))
              .ReadReports(static_cast<ssize_t>(kGood.size() + 1))},
         "",
         kError,
         1},
        static_cast<uint32_t>(kGood.size()));
}

// Payload validation: every failure ends the run before anything reaches standard output.
TEST(Report, InvalidCodeVersions) {
  for (const auto& [name, bytes] : InvalidCodeVersionsResponses()) {
    Check({name, {Answer(bytes)}, "", "An error has occurred\n", 1});
  }
}

// A last version of 20 characters has its NUL probe just past the response: the report goes on
// where the buffer has room for that byte and fails where the buffer ends with the response.
TEST(Report, NulProbeBoundedByTheBuffer) {
  const std::vector<uint8_t> kFull = CodeVersionsResponse({{"A", "ABCDEFGHIJKLMNOPQRST"}});
  const std::string kOut =
      "Dravik present: true\nDravik provisioning state: provisioned\nA:\tABCDEFGHIJKLMNOPQRST\n";
  const struct {
    size_t buffer;
    bool valid;
  } cases[] = {{4096, true}, {kFull.size() + 1, true}, {kFull.size(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer);
    Check({"report",
           {Answer(kFull), Answer(ProvisioningStateResponse(2))},
           c.valid ? kOut : "",
           c.valid ? "" : "An error has occurred\n",
           c.valid ? 0 : 1},
          static_cast<uint32_t>(c.buffer));
  }
}

// A report that cannot be written is an error, however it ended; the message follows whatever
// the run printed on standard error.
TEST(Report, UnwritableOutput) {
  const FakeExchange kVersions = Answer(CodeVersionsResponse(kTwoEntries));
  const std::string kLost = "Could not write standard output\n";
  const Case cases[] = {
      {"present", {kVersions, Answer(ProvisioningStateResponse(2))}, "", kLost, 1},
      {"present, no state",
       {kVersions},
       "",
       "Error: write failed on timeout with status\nUnable to get provisioning state\n" + kLost,
       1},
      {"not present", {FakeExchange()}, "", kLost, 1},
      // Nothing was to be written: only the error itself is reported.
      {"error",
       {Answer(Patched(CodeVersionsResponse(kTwoEntries), kEntry0, 21, 2))},
       "",
       "An error has occurred\n",
       1},
  };
  // A full device fails at the flush; a stream opened for reading fails at every write, with
  // nothing left for the flush to fail on.
  const struct {
    const char* path;
    const char* mode;
  } streams[] = {{"/dev/full", "w"}, {"/dev/null", "r"}};
  for (const auto& stream : streams) {
    for (const Case& c : cases) {
      SCOPED_TRACE(stream.path);
      FILE* out = fopen(stream.path, stream.mode);
      ASSERT_NE(out, nullptr);
      Check(c, 4096, out);
      fclose(out);
    }
  }
}

// With both streams on one file, as with `brantel >file 2>&1`, each verdict line lands where the
// program wrote it, although standard output is fully buffered there and standard error is not.
TEST(Report, VerdictsKeepOrderWithDiagnostics) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  FILE* out = fdopen(dup(fileno(file)), "w");
  FILE* err = fdopen(dup(fileno(file)), "w");
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  setvbuf(out, nullptr, _IOFBF, BUFSIZ);
  setvbuf(err, nullptr, _IONBF, 0);
  FakeDevice device;
  device.exchanges = {Answer(CodeVersionsResponse(kTwoEntries)),
                      Answer(Patched(ProvisioningStateResponse(2), 12, 0x22, 4))};
  const char* argv[] = {"brantel", "-v"};
  EXPECT_EQ(RunReport(2, argv, device, out, err), 0);
  fclose(out);
  fclose(err);

  std::string text(4096, '\0');
  rewind(file);
  text.resize(fread(text.data(), 1, text.size(), file));
  fclose(file);
  EXPECT_EQ(text,
            "max_message_length 4096\nprotocol_version 1\n"
            "call write length = 12\nwrite success\ncall read length = 4096\n"
            "read succeeded with result 173\n"
            "Dravik present: true\n"
            "call write length = 12\nwrite success\ncall read length = 4096\n"
            "read succeeded with result 17\n"
            "Unable to get provisioning state\n"
            "Dravik provisioning state: unknown\n" +
                kTwoLines);
}

TEST(Report, OpenFails) {
  struct {
    const char* name;
    int primary_errno;
    int ioctl_result;
    std::string err;
    std::vector<int> closed;
  } cases[] = {
      {"neither node", ENOENT, 0, kNoInterface, {}},
      {"primary denied", EACCES, 0, "Cannot open /dev/ostel0: Permission denied\n", {}},
      {"connect refused",
       0,
       -1,
       "Error: Varnhold refused connection. This probably means you don't have Dravik\n",
       {FakeDevice::kDescriptor}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device;
    if (c.primary_errno) device.open_errno["/dev/ostel0"] = c.primary_errno;
    if (c.primary_errno == ENOENT) device.open_errno["/dev/ostel"] = ENOENT;
    device.ioctl_result = c.ioctl_result;
    RunResult run = RunWith(device);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(device.closed, c.closed);
    EXPECT_TRUE(device.written.empty());
  }
}

TEST(Report, SmallMaximumMessageLength) {
  Check({"8-byte buffer",
         {Answer(CodeVersionsResponse(kTwoEntries))},
         "",
         "An error has occurred\n",
         1},
        8);
}

TEST(Report, CommandLine) {
  const std::string kTrace =
      "max_message_length 4096\nprotocol_version 1\n"
      "call write length = 12\nwrite success\ncall read length = 4096\n"
      "read succeeded with result 173\n"
      "call write length = 12\nwrite success\ncall read length = 4096\n"
      "read succeeded with result 17\n";
  struct {
    std::vector<const char*> argv;
    std::string err;
  } cases[] = {
      {{"brantel"}, ""},       {{"brantel", "-v"}, kTrace},   {{"brantel", "-v", "-x"}, kTrace},
      {{"brantel", "-x"}, ""}, {{"brantel", "-x", "-v"}, ""}, {{"brantel", "-vv"}, ""},
      {{"brantel", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
    FakeDevice device;
    device.exchanges = {Answer(CodeVersionsResponse(kTwoEntries)),
                        Answer(ProvisioningStateResponse(1))};
    RunResult run = RunWith(device, c.argv);
    EXPECT_EQ(run.out,
              "Dravik present: true\nDravik provisioning state: being provisioned\n" + kTwoLines);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(device.written.size(), 2u);
    EXPECT_EQ(device.written[1][4], 0x11);
  }
}

// Every prefix of a valid code-versions response, its length field fixed up to the prefix and
// read into a buffer of just that size, ends the report in an error unless it still holds every
// entry.
TEST(Report, TruncatedCodeVersions) {
  ForEachCodeVersionsPrefix(
      [](const std::vector<uint8_t>&, const std::vector<uint8_t>& fixed, bool whole) {
        if (fixed.empty()) return;
        SCOPED_TRACE(fixed.size());
        FakeDevice device;
        device.max_message_length = static_cast<uint32_t>(fixed.size());
        device.exchanges = {Answer(fixed), Answer(ProvisioningStateResponse(0))};
        RunResult run = RunWith(device);
        EXPECT_EQ(run.status, whole ? 0 : 1);
      });
}

}  // namespace
}  // namespace brantel
