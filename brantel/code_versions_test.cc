#include "brantel/code_versions.h"

#include <string>
#include <vector>

#include "brantel/testing/fake_device.h"
#include "gtest/gtest.h"

namespace brantel {
namespace {

TEST(CodeVersions, InvalidPayloads) {
  for (const auto& [name, bytes] : InvalidCodeVersionsResponses()) {
    EXPECT_FALSE(ValidateCodeVersions(bytes.data(), bytes.size(), bytes.size())) << name;
  }
}

// A last version of 20 characters has its NUL probe just past the response: it passes where the
// buffer has room for that byte and is refused where the buffer ends with the response.
TEST(CodeVersions, NulProbeBoundedByTheBuffer) {
  const std::vector<uint8_t> full = CodeVersionsResponse({{"A", "ABCDEFGHIJKLMNOPQRST"}});
  // The response in a buffer of `size` bytes; a copy of the response alone is an exact-size heap
  // block, so that AddressSanitizer sees a probe past it.
  auto valid_in = [&full](size_t size) {
    std::vector<uint8_t> buffer = full;
    buffer.resize(size);
    return ValidateCodeVersions(buffer.data(), full.size(), buffer.size());
  };
  EXPECT_TRUE(valid_in(4096));
  EXPECT_TRUE(valid_in(full.size() + 1));
  EXPECT_FALSE(valid_in(full.size()));
}

// Every prefix of a valid code-versions response, whether its length field is fixed up to the
// prefix or still claims the whole, is refused without a read past the prefix.
TEST(CodeVersions, TruncatedResponses) {
  ForEachCodeVersionsPrefix([](const std::vector<uint8_t>& claims_whole,
                               const std::vector<uint8_t>& fixed, bool whole) {
    SCOPED_TRACE(claims_whole.size());
    EXPECT_EQ(ValidateCodeVersions(claims_whole.data(), claims_whole.size(), claims_whole.size()),
              whole);
    if (fixed.empty()) return;
    EXPECT_EQ(ValidateCodeVersions(fixed.data(), fixed.size(), fixed.size()), whole);
  });
  const std::vector<uint8_t> full = CodeVersionsWithSpareTail();
  EXPECT_TRUE(ValidateCodeVersions(full.data(), full.size(), full.size()));
}

TEST(CodeVersionsRecord, KeepsFieldsInside) {
  std::vector<uint8_t> payload(3000, 'z');
  CodeVersionsRecord record;
  record.Fill(payload.data(), payload.size());
  EXPECT_EQ(record.Label(49), std::string(20, 'z'));
  EXPECT_EQ(record.Version(49), std::string(20, 'z'));

  record.Fill(payload.data(), 66);  // only the count's first byte arrives
  EXPECT_EQ(record.EntryCount(), static_cast<uint32_t>('z'));
  EXPECT_EQ(record.Label(0), "");
}

}  // namespace
}  // namespace brantel
