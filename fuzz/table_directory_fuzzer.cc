// The table source over a main and a dynamic table directory built from the input: file names
// that clash, parse oddly or name no table, files, subdirectories and symbolic links, files that
// vanish after the listing or appear after it. Drives a dump of all tables, -s, -b and -n through
// the real table source, in sysfs mode or in memory mode over a small simulated firmware.
//
// Input (little-endian):
//   u8   settings: bit 0 no dynamic directory, bit 1 checksums fixed up, bit 2 memory mode
//   4    the signature of -n (a NUL byte reads as 'S')
//   then entries up to the end: u8 flags (bit 0 in the dynamic directory; bits 1-2 the kind:
//        1 a directory, 2 a symbolic link to the name its content gives, else a file; bit 3
//        removed after the listing; bit 4 made only after the listing), u8 n, n bytes of name
//        ('/' reads as '_', NUL as '0'), u16 size, then that many bytes of content; a Length
//        field above 1 MiB is taken modulo 1 MiB (a reader allocates what the header claims
//        before it finds the file shorter, and a simulated allocation of gigabytes is no finding)
//
// Checked whatever the input: every table a fetch hands out is exactly its TableLength long and
// none comes with a failure; every table dumped (hex or -b) is the start of some file's or memory
// table's content; no descriptor and no simulated mapping is left open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fake_memory_support.h"
#include "fuzz/support.h"
#include "halvorn/app/dump.h"
#include "halvorn/common/console.h"
#include "halvorn/common/settings.h"
#include "halvorn/common/table_check.h"
#include "halvorn/source/registry.h"
#include "halvorn/source/table_source.h"
#include "halvorn/testing/fake_memory.h"
#include "halvorn/testing/state.h"
#include "halvorn/testing/tables.h"

namespace {

using halvorn::testing::Bytes;

// Enough entries for clashes and renumbering; a run stays fast.
constexpr size_t kMaxEntries = 64;
constexpr uint32_t kMaxLength = 1 << 20;

std::string tables_path;
std::string dynamic_path;
std::string output_path;
int start_directory = -1;
int output_descriptor = -1;

struct Entry {
  bool dynamic;
  int kind;  // 0 file, 1 directory, 2 symbolic link
  bool vanishes;
  bool late;
  std::string name;
  Bytes content;
};

std::string SafeName(const Bytes& bytes) {
  std::string name(bytes.begin(), bytes.end());
  for (char& c : name) {
    if (c == '/') c = '_';
    if (c == '\0') c = '0';
  }
  return name;
}

std::string PathOf(const Entry& entry) {
  return (entry.dynamic ? dynamic_path : tables_path) + "/" + entry.name;
}

// Makes the entry; what cannot be made (".", a name taken by another kind) is left out.
void Make(const Entry& entry) {
  const std::string path = PathOf(entry);
  if (entry.kind == 1) {
    mkdir(path.c_str(), 0755);
    return;
  }
  if (entry.kind == 2) {
    const std::string target = entry.content.empty() ? "x" : SafeName(entry.content);
    symlink(target.c_str(), path.c_str());
    return;
  }
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (descriptor < 0) return;
  const bool written = write(descriptor, entry.content.data(), entry.content.size()) ==
                       ssize_t(entry.content.size());
  close(descriptor);
  if (!written) fuzz::Fail("cannot write a table file");
}

// Removes everything below `path` but `keep`; the entries made here nest one level at most.
void Clear(const std::string& path, const char* keep) {
  DIR* directory = opendir(path.c_str());
  if (!directory) return;
  while (const dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (keep && strcmp(name, keep) == 0) continue;
    if (unlinkat(dirfd(directory), name, 0) == 0) continue;
    Clear(path + "/" + name, nullptr);
    unlinkat(dirfd(directory), name, AT_REMOVEDIR);
  }
  closedir(directory);
}

int OpenDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) fuzz::Fail("cannot list /proc/self/fd");
  int count = 0;
  while (readdir(directory)) ++count;
  closedir(directory);
  return count;
}

// True when `table` is the start of one of the contents.
bool IsStartOfSome(const Bytes& table, const std::vector<Bytes>& contents) {
  for (const Bytes& content : contents) {
    if (content.size() >= table.size() && memcmp(content.data(), table.data(), table.size()) == 0) {
      return true;
    }
  }
  return false;
}

void CheckTable(const Bytes& table, const std::vector<Bytes>& contents) {
  FUZZ_CHECK(halvorn::TableLength({table.data(), table.size()}) == table.size());
  FUZZ_CHECK(IsStartOfSome(table, contents));
}

// The tables of a hex dump: each a heading, rows of up to 16 bytes (hex column at 10 to 58) and a
// blank line.
std::vector<Bytes> TablesOfHexDump(const std::string& dump) {
  std::vector<Bytes> tables;
  size_t at = 0;
  while (at < dump.size()) {
    size_t end = dump.find('\n', at);
    FUZZ_CHECK(end != std::string::npos);
    const std::string line = dump.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (line.size() >= 6 && line.compare(4, 3, " @ ") == 0) {
      tables.emplace_back();
      continue;
    }
    FUZZ_CHECK(!tables.empty() && line.size() >= 59);
    for (size_t i = 10; i + 2 <= 58 && line[i] != ' '; i += 3) {
      tables.back().push_back(uint8_t(strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
    }
  }
  return tables;
}

// Runs an action in hex mode and checks every table it dumped.
void RunHex(int (*action)(), const std::vector<Bytes>& contents) {
  char* text = nullptr;
  size_t size = 0;
  FILE* dump = open_memstream(&text, &size);
  halvorn::OutputStream = dump;
  const int result = action();
  fclose(dump);
  halvorn::OutputStream = stdout;
  FUZZ_CHECK(result == 0 || result == -1);
  for (const Bytes& table : TablesOfHexDump(std::string(text, size))) CheckTable(table, contents);
  free(text);
}

// Runs an action with -b in the output directory and checks every file it wrote.
void RunBinary(int (*action)(), const std::vector<Bytes>& contents) {
  halvorn::OptBinary = true;
  FUZZ_CHECK(fchdir(output_descriptor) == 0);
  const int result = action();
  FUZZ_CHECK(fchdir(start_directory) == 0);
  halvorn::OptBinary = false;
  FUZZ_CHECK(result == 0 || result == -1);
  DIR* directory = opendir(output_path.c_str());
  FUZZ_CHECK(directory != nullptr);
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    FILE* file = fopen((output_path + "/" + entry->d_name).c_str(), "rb");
    FUZZ_CHECK(file != nullptr);
    Bytes written(1 << 17);
    written.resize(fread(written.data(), 1, written.size(), file));
    fclose(file);
    CheckTable(written, contents);
  }
  closedir(directory);
  Clear(output_path, nullptr);
}

char signature_text[5];
int DumpBySignature() { return halvorn::RunDumpBySignature(signature_text); }

// A small firmware: RSDP, an XSDT listing the FADT, an SSDT and the DSDT (registered twice, as
// DSDT 0 through the FADT and DSDT 1 through the root table, which memory does not hold), and a
// FACS. Every table laid out is added to `contents`.
void LayOutFirmware(halvorn::testing::FakeMemory& memory, std::vector<Bytes>& contents) {
  const uint64_t dsdt = 0x7F000000, facs = 0x7F000100, fadt = 0x7F000200, ssdt = 0x7F000400,
                 xsdt = 0x7F000600, rsdp = 0xF0000;
  const std::vector<std::pair<uint64_t, Bytes>> tables = {
      {dsdt, halvorn::testing::MakeTable("DSDT", 40)},
      {facs, halvorn::testing::MakeFacs()},
      {fadt, halvorn::testing::MakeFadt(276, {uint32_t(facs), uint32_t(dsdt), 0, dsdt})},
      {ssdt, halvorn::testing::MakeTable("SSDT", 44)},
      {xsdt, halvorn::testing::MakeXsdt(std::vector<uint64_t>{fadt, ssdt, dsdt})},
      {rsdp, halvorn::testing::MakeRsdp(2, 0, xsdt)},
  };
  for (const auto& [address, bytes] : tables) {
    memory.Put(address, bytes);
    contents.push_back(bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceUtilityOutput();
  halvorn::InitializeConsole();
  fuzz::ReportTestFailuresAsFindings();
  const std::string scratch = fuzz::ScratchDirectory("halvorn-fuzz-");
  tables_path = scratch + "/tables";
  dynamic_path = tables_path + "/dynamic";
  output_path = scratch + "/out";
  if (mkdir(tables_path.c_str(), 0755) != 0 || mkdir(output_path.c_str(), 0700) != 0) {
    fuzz::Fail("cannot make the scratch directories");
  }
  // The binary files go to the current directory; the run's own stays where libFuzzer finds the
  // corpus and the inputs named on its command line.
  start_directory = open(".", O_RDONLY | O_DIRECTORY);
  output_descriptor = open(output_path.c_str(), O_RDONLY | O_DIRECTORY);
  if (start_directory < 0 || output_descriptor < 0) fuzz::Fail("cannot open the directories");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input{data, size};
  const uint8_t settings = uint8_t(input.Take(1));
  const Bytes signature = input.TakeBytes(4);
  for (size_t i = 0; i < 4; ++i) {
    signature_text[i] = i < signature.size() && signature[i] ? char(signature[i]) : 'S';
  }

  std::vector<Entry> entries;
  while (input.size > 0 && entries.size() < kMaxEntries) {
    const uint8_t flags = uint8_t(input.Take(1));
    Entry entry;
    entry.dynamic = flags & 0x01;
    entry.kind = (flags >> 1) & 3;
    if (entry.kind == 3) entry.kind = 0;
    entry.vanishes = flags & 0x08;
    entry.late = flags & 0x10;
    entry.name = SafeName(input.TakeBytes(input.Take(1)));
    entry.content = input.TakeBytes(input.Take(2));
    if (entry.content.size() >= 8) {
      const uint32_t length = halvorn::ReadLe32({entry.content.data(), entry.content.size()}, 4);
      halvorn::testing::PutLe32(entry.content, 4, length % kMaxLength);
    }
    if ((settings & 0x02) && entry.content.size() >= 10) {
      halvorn::testing::FixChecksum(entry.content);
    }
    entries.push_back(std::move(entry));
  }

  Clear(tables_path, nullptr);
  if (!(settings & 0x01)) mkdir(dynamic_path.c_str(), 0755);
  std::vector<Bytes> contents;
  for (const Entry& entry : entries) {
    if (entry.kind == 0) contents.push_back(entry.content);
    if (!entry.late) Make(entry);
  }

  halvorn::testing::FakeMemory memory;
  if (settings & 0x04) LayOutFirmware(memory, contents);
  halvorn::testing::ScopedPlatform platform(
      {&memory, "/nonexistent/systab", tables_path.c_str(), dynamic_path.c_str()});
  halvorn::testing::ResetProcessState();
  halvorn::OptCustomizedTables = !(settings & 0x04);
  const int descriptors = OpenDescriptors();

  // The listing, then the directories change under the table source.
  halvorn::InitTableSource();
  for (const Entry& entry : entries) {
    if (entry.vanishes && unlink(PathOf(entry).c_str()) != 0) rmdir(PathOf(entry).c_str());
    if (entry.late) Make(entry);
  }

  const uint32_t registered = halvorn::TableRegistry.count;
  for (uint32_t index = 0; index <= registered; ++index) {
    halvorn::TableBuffer table;
    halvorn::TableName name;
    uint64_t address = 0;
    const halvorn::StatusCode status = halvorn::FetchTableByIndex(index, &table, &name, &address);
    if (status != halvorn::AE_OK) {
      FUZZ_CHECK(!table);
      continue;
    }
    CheckTable(Bytes(table.data.get(), table.data.get() + table.size), contents);
  }

  RunHex(halvorn::RunDumpAll, contents);
  RunHex(DumpBySignature, contents);
  RunBinary(halvorn::RunDumpAll, contents);
  RunBinary(DumpBySignature, contents);
  halvorn::OptSummary = true;
  const int all = halvorn::RunDumpAll();
  const int by_signature = DumpBySignature();
  FUZZ_CHECK((all == 0 || all == -1) && (by_signature == 0 || by_signature == -1));

  FUZZ_CHECK(OpenDescriptors() == descriptors);
  FUZZ_CHECK(memory.live_mappings() == 0);
  halvorn::testing::ResetProcessState();
  return 0;
}
