/*
 * Implements the in-memory controller and the response builders the report tests feed it.
 * FakeDevice counts buffer allocations in started_, and each Write, WaitReadable and Read answers
 * from the exchange that count selects, so one AllocateCleared call opens each exchange.
 * ResponseBuilder appends little-endian bytes behind a header and fills in the length field at
 * Bytes() unless Set() wrote it. The code-versions helpers build one well-formed response and
 * derive the invalid, extended and truncated variants from it with Patched and Extended.
 */
#include "brantel/testing/fake_device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "brantel/channel.h"
#include "brantel/code_versions.h"

namespace brantel {
namespace {

const VersionEntries kTwoEntries = {{"Firmware", "1.2.3"}, {"Recovery", "0.9"}};

}  // namespace

FakeExchange& FakeExchange::RefuseBuffer() {
  refuse_buffer = true;
  return *this;
}

FakeExchange& FakeExchange::WriteReturns(ssize_t result, int error) {
  write_result = result;
  write_errno = error;
  return *this;
}

FakeExchange& FakeExchange::WaitReturns(int result, bool ready, int error) {
  wait_result = result;
  readable = ready;
  wait_errno = error;
  return *this;
}

FakeExchange& FakeExchange::Answer(std::vector<uint8_t> bytes) {
  response = std::move(bytes);
  return *this;
}

FakeExchange& FakeExchange::ReadFails(int error) {
  read_errno = error;
  return *this;
}

FakeExchange& FakeExchange::ReadReports(ssize_t count) {
  read_result = count;
  return *this;
}

// started_ counts from one. Zero means no allocation has happened yet, and a value past the list
// means the scripted exchanges ran out. Both cases get kSilent, whose wait returns 0 with nothing
// readable, which the report treats as a timeout.
const FakeExchange& FakeDevice::Current() const {
  static const FakeExchange kSilent = FakeExchange().WaitReturns(0, false);
  if (started_ == 0 || started_ > exchanges.size()) return kSilent;
  return exchanges[started_ - 1];
}

int FakeDevice::Open(const char* path, int /*flags*/) {
  opened.push_back(path);
  auto it = open_errno.find(path);
  if (it == open_errno.end()) return kDescriptor;
  errno = it->second;
  return -1;
}

// Copies 16 bytes out of `arg` before deciding the result, so the caller's argument must hold at
// least that many. On failure `arg` is left as the caller filled it.
int FakeDevice::Ioctl(int /*fd*/, unsigned long request, void* arg) {
  connect_request = request;
  auto* bytes = static_cast<uint8_t*>(arg);
  connect_argument.assign(bytes, bytes + 16);
  if (ioctl_result != 0) {
    errno = EINVAL;
    return ioctl_result;
  }
  // Bytes 0 to 3 carry max_message_length little-endian and byte 4 the protocol version. For
  // example, 4096 becomes 00 10 00 00.
  memset(bytes, 0xEE, 16);  // the bytes after the protocol version are not to be read
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(max_message_length >> (8 * i));
  bytes[4] = protocol_version;
  return 0;
}

ssize_t FakeDevice::Write(int /*fd*/, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  written.emplace_back(bytes, bytes + size);
  const FakeExchange& exchange = Current();
  // kWholeWrite is a sentinel; any other configured value is returned as is, so 6 gives a short
  // write of a 12-byte request.
  if (exchange.write_result == FakeExchange::kWholeWrite) return static_cast<ssize_t>(size);
  if (exchange.write_result < 0) errno = exchange.write_errno;
  return exchange.write_result;
}

int FakeDevice::WaitReadable(int /*fd*/, timeval* timeout, bool* readable) {
  wait_limits.push_back(*timeout);
  const FakeExchange& exchange = Current();
  *readable = exchange.readable;
  if (exchange.wait_result < 0) errno = exchange.wait_errno;
  return exchange.wait_result;
}

ssize_t FakeDevice::Read(int /*fd*/, void* data, size_t size) {
  read_sizes.push_back(size);
  const FakeExchange& exchange = Current();
  if (exchange.read_errno != 0) {
    errno = exchange.read_errno;
    return -1;
  }
  // Copies at most the caller's buffer size. A 173-byte answer read into a 4096-byte buffer copies
  // and returns 173.
  size_t count = exchange.response.size() < size ? exchange.response.size() : size;
  if (count != 0) memcpy(data, exchange.response.data(), count);
  // The configured count replaces the real one only after the copy, so a caller can be told more
  // bytes arrived than its buffer holds.
  if (exchange.read_result != FakeExchange::kBytesCopied) return exchange.read_result;
  return static_cast<ssize_t>(count);
}

int FakeDevice::Close(int fd) {
  closed.push_back(fd);
  return 0;
}

// The counter moves before Current() is consulted, so a refused buffer still uses up its exchange.
HeapBytes FakeDevice::AllocateCleared(size_t size) {
  ++started_;
  if (Current().refuse_buffer) return nullptr;
  return DeviceInterface::AllocateCleared(size);
}

// Sixteen bytes: versions 1 and 1, two zero bytes, the command, a length placeholder at offset 8
// and a zero status at offset 12.
ResponseBuilder::ResponseBuilder(uint32_t command) {
  U8(1).U8(1).U16(0).U32(command).U32(0).U32(0);
}

ResponseBuilder& ResponseBuilder::U8(uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

ResponseBuilder& ResponseBuilder::U16(uint16_t value) {
  return U8(static_cast<uint8_t>(value)).U8(static_cast<uint8_t>(value >> 8));
}

ResponseBuilder& ResponseBuilder::U32(uint32_t value) {
  return U16(static_cast<uint16_t>(value)).U16(static_cast<uint16_t>(value >> 16));
}

// Pads with NULs to `field_size` and cuts longer text. Text of exactly `field_size` characters
// gets no NUL inside its field.
ResponseBuilder& ResponseBuilder::Text(const std::string& text, size_t field_size) {
  for (size_t i = 0; i < field_size; ++i) U8(i < text.size() ? text[i] : 0);
  return *this;
}

// Only a write starting exactly at offset 8 counts as setting the length; at() throws past the
// end.
ResponseBuilder& ResponseBuilder::Set(size_t offset, uint32_t value, size_t width) {
  if (offset == 8) length_set_ = true;
  for (size_t i = 0; i < width; ++i) bytes_.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
  return *this;
}

std::vector<uint8_t> ResponseBuilder::Bytes() const {
  std::vector<uint8_t> bytes = bytes_;
  if (length_set_) return bytes;
  // The length excludes the 12 header bytes; a provisioning-state response of 17 bytes carries 5.
  uint32_t length = static_cast<uint32_t>(bytes.size() - kMessageHeaderSize);
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(length >> (8 * i));
  return bytes;
}

// open_memstream updates buffer_ and size_ only when the stream is flushed, which is why Text()
// flushes first.
MemoryStream::MemoryStream() : file_(open_memstream(&buffer_, &size_)) {}

MemoryStream::~MemoryStream() {
  fclose(file_);
  free(buffer_);
}

std::string MemoryStream::Text() {
  fflush(file_);
  return std::string(buffer_, size_);
}

// The count lands at offset 81 and entries start at 85, each 44 bytes (2 + 20 + 2 + 20). Two
// entries give 173 bytes, and no entries give length 73. Length fields carry the string's real
// size even where Text cuts it to 20.
std::vector<uint8_t> CodeVersionsResponse(const VersionEntries& entries) {
  ResponseBuilder response(CodeVersionsRequest.command | kResponseCommandBit);
  response.Text("leading text", 65).U32(static_cast<uint32_t>(entries.size()));
  for (const auto& [label, version] : entries) {
    response.U16(static_cast<uint16_t>(label.size())).Text(label, 20);
    response.U16(static_cast<uint16_t>(version.size())).Text(version, 20);
  }
  return response.Bytes();
}

std::vector<uint8_t> ProvisioningStateResponse(uint8_t state) {
  return ResponseBuilder(ProvisioningStateRequest.command | kResponseCommandBit).U8(state).Bytes();
}

std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t offset, uint32_t value,
                             size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// Fixes the length to cover the extra bytes: 173 plus 43 gives length 204.
std::vector<uint8_t> Extended(std::vector<uint8_t> bytes, const std::vector<uint8_t>& extra) {
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  return Patched(bytes, 8, static_cast<uint32_t>(bytes.size() - 12), 4);
}

std::vector<std::pair<const char*, std::vector<uint8_t>>> InvalidCodeVersionsResponses() {
  constexpr size_t kEntry0 = kFirstEntryOffset;
  const std::vector<uint8_t> good = CodeVersionsResponse(kTwoEntries);
  // Fifty entries, the last version 20 characters long: its NUL probe is the record's end.
  std::vector<uint8_t> fifty_long =
      Patched(CodeVersionsResponse(VersionEntries(50, {"L", "V"})), kEntry0 + 49 * 44 + 22, 20, 2);
  // Fills the last entry's 20-byte version field, which ends the response, so no NUL follows it
  // inside the bytes.
  for (size_t i = 0; i < 20; ++i) fifty_long[kEntry0 + 49 * 44 + 24 + i] = 'A';
  return {
      {"label length 21", Patched(good, kEntry0, 21, 2)},
      {"second label length 21", Patched(good, kEntry0 + 44, 21, 2)},
      {"version of 6 characters, length 5",
       Patched(CodeVersionsResponse({{"A", "1.2.3x"}}), kEntry0 + 22, 5, 2)},
      {"NUL before the version length", Patched(good, kEntry0 + 22, 7, 2)},
      {"count above the entries", Patched(good, 81, 3, 4)},
      {"count below the entries", Patched(good, 81, 1, 4)},
      {"44 trailing bytes", Extended(good, std::vector<uint8_t>(44, 'x'))},
      {"length below 73",
       ResponseBuilder(CodeVersionsRequest.command | kResponseCommandBit).U32(0).Bytes()},
      {"length 72", Patched(CodeVersionsResponse({}), 8, 72, 4)},
      {"51 entries", CodeVersionsResponse(VersionEntries(51, {"L", "V"}))},
      {"NUL probe past the record", Extended(fifty_long, {0})},
  };
}

std::vector<uint8_t> CodeVersionsWithSpareTail() {
  return Extended(CodeVersionsResponse(kTwoEntries), {'t', 'a', 'i', 'l'});
}

void ForEachCodeVersionsPrefix(
    const std::function<void(const std::vector<uint8_t>& claims_whole,
                             const std::vector<uint8_t>& fixed, bool whole)>& check) {
  // 177 bytes with length 165: the two entries end at 173, and the four tail bytes follow.
  const std::vector<uint8_t> full = CodeVersionsWithSpareTail();
  for (size_t size = 0; size < full.size(); ++size) {
    std::vector<uint8_t> claims_whole(full.begin(), full.begin() + size);
    std::vector<uint8_t> fixed;
    if (size >= kMessageHeaderSize) {
      fixed = Patched(claims_whole, 8, static_cast<uint32_t>(size - kMessageHeaderSize), 4);
    }
    // A prefix counts as whole from 173 bytes on. A 100-byte prefix gets length 88 in `fixed` and
    // is not whole.
    check(claims_whole, fixed, size >= full.size() - 4);
  }
}

}  // namespace brantel
