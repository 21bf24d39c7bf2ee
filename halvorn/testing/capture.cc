/*
 * Redirects descriptors 1 and 2 into unlinked temporary files and reads them back, and also
 * provides scratch directories, whole-file reads and a count of open descriptors. An OutputCapture
 * captures from construction until Finish. Finish sets saved_out_ to -1, so the destructor
 * finishes only a capture that is still running.
 */
#include "halvorn/testing/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvorn::testing {
namespace {

int TempFile() {
  char name[] = "/tmp/halvorn-capture-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // Because the file is unlinked at once, it lives only as long as its descriptor and nothing is
  // left behind in /tmp.
  unlink(name);
  return fd;
}

std::string Drain(int fd) {
  std::string text;
  char chunk[4096];
  // After dup2, descriptor 1 or 2 shares this file's offset, which sits at the end of what was
  // written, so reading must start back at the beginning.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  return text;
}

}  // namespace

OutputCapture::OutputCapture() {
  // Text buffered before the capture goes to the real streams, not into the files.
  fflush(stdout);
  fflush(stderr);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  out_file_ = TempFile();
  err_file_ = TempFile();
  dup2(out_file_, 1);
  dup2(err_file_, 2);
}

OutputCapture::~OutputCapture() {
  if (saved_out_ >= 0) Finish();
}

OutputCapture::Result OutputCapture::Finish() {
  // Flushing while the streams are still redirected puts buffered stdio output into the capture.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
  saved_out_ = saved_err_ = -1;
  Result result{Drain(out_file_), Drain(err_file_)};
  close(out_file_);
  close(err_file_);
  return result;
}

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/halvorn-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Owner permissions on the top directory are added back first, so remove_all can enter it even
  // if a test took them away; errors are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::Join(const std::string& name) const { return path_ + "/" + name; }

std::string ScratchDir::WriteFile(const std::string& name, const std::string& content) const {
  std::string full = Join(name);
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  return full;
}

std::string ReadFileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int OpenDescriptorCount() {
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) return -1;
  int count = 0;
  while (const dirent* entry = readdir(directory)) count += entry->d_name[0] != '.';
  closedir(directory);
  return count - 1;  // the directory's own descriptor
}

}  // namespace halvorn::testing
