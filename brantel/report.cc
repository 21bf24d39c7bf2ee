#include "brantel/report.h"

#include <cstdarg>
#include <cstring>
#include <string_view>

#include "brantel/channel.h"
#include "brantel/code_versions.h"

namespace brantel {
namespace {

struct StateLine {
  uint8_t state;
  const char* line;
};

constexpr StateLine kStateLines[] = {
    {0, "Dravik provisioning state: unprovisioned"},
    {1, "Dravik provisioning state: being provisioned"},
    {2, "Dravik provisioning state: provisioned"},
};

// One verdict line, flushed at once: with standard output and standard error on one file, a
// buffered verdict would otherwise land after the diagnostics that follow it.
__attribute__((format(printf, 2, 3))) void PrintVerdict(FILE* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fflush(out);
}

// The failure of the code-versions exchange or of its payload; returns the exit status.
int ReportFailure(FILE* err) {
  fputs("An error has occurred\n", err);
  return 1;
}

// The exchanges and the verdict lines over an open channel. Returns the exit status: 0 when the
// report ran to its end (Dravik present or not), 1 after writing why on `err`. The connection is
// left to the caller, open or closed.
int RunExchanges(HostInterfaceChannel& channel, FILE* out, FILE* err) {
  ResponseBuffer response;
  uint32_t result = Exchange(channel, CodeVersionsRequest,
                             CodeVersionsRequest.command | kResponseCommandBit, &response);
  if (result == ExchangeEmptyResponse) {
    PrintVerdict(out, "Dravik present: false\n");
    return 0;
  }
  if (result != ExchangeOk) return ReportFailure(err);
  // A passing header says the length field plus 12 bytes were read, all inside the buffer.
  size_t received = DecodeMessageHeader(response.bytes.get()).length + kMessageHeaderSize;
  if (!ValidateCodeVersions(response.bytes.get(), received, response.size)) {
    return ReportFailure(err);
  }
  CodeVersionsRecord record;
  record.Fill(response.bytes.get() + kPayloadOffset, received - kPayloadOffset);
  response = ResponseBuffer();

  PrintVerdict(out, "Dravik present: true\n");
  result = Exchange(channel, ProvisioningStateRequest,
                    ProvisioningStateRequest.command | kResponseCommandBit, &response);
  const char* state_line = kUnknownProvisioningStateLine;
  if (result != ExchangeOk) {
    fputs("Unable to get provisioning state\n", err);
  } else {
    // A 16-byte buffer has no state byte; like an unreceived byte it reads as zero.
    uint8_t state = response.size > kPayloadOffset ? response.bytes[kPayloadOffset] : 0;
    state_line = ProvisioningStateLine(state);
  }
  PrintVerdict(out, "%s\n", state_line);

  for (size_t j = 0; j < record.EntryCount(); ++j) {
    std::string_view label = record.Label(j);
    std::string_view version = record.Version(j);
    PrintVerdict(out, "%.*s:\t%.*s\n", static_cast<int>(label.size()), label.data(),
                 static_cast<int>(version.size()), version.data());
  }
  return 0;
}

}  // namespace

const char* ProvisioningStateLine(uint8_t state) {
  for (const StateLine& row : kStateLines) {
    if (row.state == state) return row.line;
  }
  return kUnknownProvisioningStateLine;
}

int RunReport(int argc, const char* const* argv, DeviceInterface& device, FILE* out, FILE* err) {
  bool verbose = argc > 1 && strcmp(argv[1], "-v") == 0;
  HostInterfaceChannel channel;
  channel.connection.device = &device;
  channel.diagnostics = err;
  // A channel that did not open has printed why and holds nothing to close.
  int status = OpenChannel(channel, verbose) ? RunExchanges(channel, out, err) : 1;
  CloseConnection(channel.connection);
  // The run succeeded only if every verdict line reached `out`; a write error is sticky, so one
  // look at the stream covers them all. A run that failed before printing a verdict has nothing
  // here to fail on.
  if (fflush(out) != 0 || ferror(out)) {
    fputs("Could not write standard output\n", err);
    return 1;
  }
  return status;
}

}  // namespace brantel
