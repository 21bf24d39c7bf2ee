/*
 * Tests the table registry through its public calls: renumbering of clashing instances with its
 * stderr warning, registration order, lookup by (signature, instance), the next registered
 * instance, and lookup of listed files. The last test registers 2000 pseudo-random tables, keeps a
 * plain model of what each should store, and checks every lookup against a walk of that model. The
 * registry is process-global, so the fixture resets process state around each test, and
 * table-driven cases clear the registry themselves.
 */
#include "halvorn/source/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "halvorn/testing/capture.h"
#include "halvorn/testing/fake_memory.h"
#include "halvorn/testing/state.h"

namespace halvorn {
namespace {

using testing::RegistryContents;
using Registry = std::vector<std::string>;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetProcessState(); }
  void TearDown() override { testing::ResetProcessState(); }
};

TEST_F(RegistryTest, RenumbersClashingInstances) {
  struct Entry {
    const char* signature;
    uint32_t instance;
  };
  struct Case {
    const char* name;
    std::vector<Entry> before;
    Entry request;
    const char* registered;  // the new entry as it ends up
    const char* err;
  };
  // Each case registers `before`, then `request`; on a clash the new entry takes the signature's
  // highest instance plus one, so with SSDT 1 and 3 present a request for SSDT 1 becomes 3 + 1 =
  // 4.
  const Case cases[] = {
      {"first entry keeps its instance", {}, {"SSDT", 7}, "SSDT 7", ""},
      {"clash on a non-zero instance warns",
       {{"SSDT", 1}, {"SSDT", 3}},
       {"SSDT", 1},
       "SSDT 4",
       "SSDT: Warning unmatched table instance 1, expected 4\n"},
      {"clash on instance 0 is silent", {{"DSDT", 0}}, {"DSDT", 0}, "DSDT 1", ""},
      {"a gap is kept", {{"SSDT", 0}, {"SSDT", 1}}, {"SSDT", 5}, "SSDT 5", ""},
      {"other signatures do not count",
       {{"SSDT", 0}, {"APIC", 4}, {"APIC", 0}},
       {"APIC", 0},
       "APIC 5",
       ""},
      {"the highest instance decides, not the last",
       {{"SSDT", 9}, {"SSDT", 2}},
       {"SSDT", 2},
       "SSDT 10",
       "SSDT: Warning unmatched table instance 2, expected 10\n"},
      {"signatures are case-sensitive", {{"ssdt", 0}}, {"SSDT", 0}, "SSDT 0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTableRegistry();
    Registry expected;
    for (const Entry& entry : c.before) {
      ASSERT_EQ(RegisterTable(entry.signature, entry.instance), AE_OK);
      expected.push_back(std::string(entry.signature) + " " + std::to_string(entry.instance));
    }
    expected.push_back(c.registered);

    // Capture starts after the `before` registrations, so only the request's output is compared.
    testing::OutputCapture capture;
    StatusCode status = RegisterTable(c.request.signature, c.request.instance);
    testing::OutputCapture::Result output = capture.Finish();
    EXPECT_EQ(status, AE_OK);
    EXPECT_EQ(output.err, c.err);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(RegistryContents(), expected);
    EXPECT_EQ(TableRegistry.count, expected.size());
  }
}

// Rounds 2 and 3 clash on instance 0, so each takes the highest so far plus one: 0, then 1, then
// 2, interleaved by signature in registration order.
TEST_F(RegistryTest, RepeatedRegistrationsCountUp) {
  // A second initialisation registers the same tables again; they must stay distinct.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(RegisterTable("FACP", 0), AE_OK);
    ASSERT_EQ(RegisterTable("SSDT", 0), AE_OK);
  }
  EXPECT_EQ(RegistryContents(),
            (Registry{"FACP 0", "SSDT 0", "FACP 1", "SSDT 1", "FACP 2", "SSDT 2"}));
}

TEST_F(RegistryTest, EntryAtFollowsRegistrationOrder) {
  // An empty registry has no entry even at index 0.
  EXPECT_EQ(RegistryEntryAt(0), nullptr);
  ASSERT_EQ(RegisterTable("APIC", 0), AE_OK);
  ASSERT_EQ(RegisterTable("DSDT", 0), AE_OK);
  ASSERT_NE(RegistryEntryAt(1), nullptr);
  EXPECT_EQ(std::string(RegistryEntryAt(0)->signature, 4), "APIC");
  EXPECT_EQ(std::string(RegistryEntryAt(1)->signature, 4), "DSDT");
  EXPECT_EQ(RegistryEntryAt(2), nullptr);
  EXPECT_EQ(RegistryEntryAt(UINT32_MAX), nullptr);
}

TEST_F(RegistryTest, LooksUpInstancesOfOneSignature) {
  // SSDT UINT32_MAX puts an instance at the top of the 32-bit range, and ssdt differs only in
  // case, so it must never answer an SSDT lookup.
  for (const auto& [signature, instance] : std::vector<std::pair<const char*, uint32_t>>{
           {"SSDT", 3}, {"APIC", 5}, {"SSDT", 1}, {"SSDT", UINT32_MAX}, {"ssdt", 2}}) {
    ASSERT_EQ(RegisterTable(signature, instance), AE_OK);
  }
  struct Case {
    const char* signature;
    uint32_t instance;
    bool registered;
    long next;  // the lowest registered instance above `instance`, or -1
  };
  // SSDT 3 finds UINT32_MAX next; nothing lies above UINT32_MAX, and APIC 5 is the only APIC, so
  // both give false.
  const Case cases[] = {
      {"SSDT", 0, false, 1},         {"SSDT", 1, true, 3},           {"SSDT", 2, false, 3},
      {"SSDT", 3, true, UINT32_MAX}, {"SSDT", UINT32_MAX, true, -1}, {"APIC", 5, true, -1},
      {"APIC", 0, false, 5},         {"DSDT", 0, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signature) + " " + std::to_string(c.instance));
    const RegistryEntry* entry = FindRegistryEntry(c.signature, c.instance);
    EXPECT_EQ(entry != nullptr, c.registered);
    if (entry) {
      EXPECT_EQ(std::string(entry->signature, 4), c.signature);
      EXPECT_EQ(entry->instance, c.instance);
    }
    uint32_t next = 0;
    EXPECT_EQ(NextRegisteredInstance(c.signature, c.instance, &next), c.next >= 0);
    if (c.next >= 0) {
      EXPECT_EQ(next, uint32_t(c.next));
    }
  }
}

// A listed file is found by the directory it was listed from and the instance its name gives,
// also after registration renumbered it; tables found in memory have no file.
TEST_F(RegistryTest, FindsListedFilesByTheInstanceOfTheirName) {
  // The index matches directories by pointer, so the lookups below pass these same arrays rather
  // than equal text.
  const char kMain[] = "main", kDynamic[] = "dynamic";
  std::string name = "SSDT05";
  testing::OutputCapture capture;
  ASSERT_EQ(RegisterTable("SSDT", 0), AE_OK);  // found in memory
  // Clashes with the in-memory SSDT 0 and becomes SSDT 1, silently since the request was 0; its
  // file key still records instance 0.
  ASSERT_EQ(RegisterTable("SSDT", 0, kDynamic), AE_OK);
  ASSERT_EQ(RegisterTable("SSDT", 1, kDynamic), AE_OK);
  ASSERT_EQ(RegisterTable("SSDT", 5, kMain), AE_OK);
  // A second listing of main's instance 5 becomes SSDT 6; the file key (main, 5) already exists
  // and keeps the first listing.
  ASSERT_EQ(RegisterTable("SSDT", 5, kMain, name.c_str()), AE_OK);
  // Overwriting the caller's string shows the registry kept its own copy of the name.
  name = "overwritten";
  EXPECT_EQ(capture.Finish().err,
            "SSDT: Warning unmatched table instance 1, expected 2\n"
            "SSDT: Warning unmatched table instance 5, expected 6\n");
  EXPECT_EQ(RegistryContents(), (Registry{"SSDT 0", "SSDT 1", "SSDT 2", "SSDT 5", "SSDT 6"}));

  struct Case {
    const char* directory;
    uint32_t file_instance;
    long registered;  // the instance of the entry found, or -1
  };
  // (dynamic, 0) finds the entry renumbered to 1 because file keys use the requested instance;
  // (main, 6) misses since the SSDT 6 entry was listed as instance 5.
  const Case cases[] = {
      {kDynamic, 0, 1}, {kDynamic, 1, 2},  {kMain, 5, 5},   // the first of two listings
      {kMain, 0, -1},   {kDynamic, 5, -1}, {kMain, 6, -1},  // 6 is no file's instance
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.directory) + " " + std::to_string(c.file_instance));
    const RegistryEntry* entry = FindListedTable(c.directory, "SSDT", c.file_instance);
    ASSERT_EQ(entry != nullptr, c.registered >= 0);
    if (!entry) continue;
    EXPECT_EQ(entry->instance, uint32_t(c.registered));
    EXPECT_EQ(entry->file_name, nullptr);
  }
  ASSERT_NE(FindRegistryEntry("SSDT", 6), nullptr);
  EXPECT_STREQ(FindRegistryEntry("SSDT", 6)->file_name, "SSDT05");  // the registry's own copy
}

// The registry's lookups against a plain walk of its entries in registration order, over enough
// registrations (clashing, renumbered, listed from two directories) to grow every table
// several times.
TEST_F(RegistryTest, AgreesWithAWalkOfItsEntries) {
  // What RegisterTable should record for one registration, computed independently of the registry.
  struct Model {
    std::string signature;
    uint32_t instance;
    const char* directory;
    uint32_t file_instance;
  };
  const char* const kDirectories[] = {nullptr, "main", "dynamic"};
  const char* const kSignatures[] = {"SSDT", "APIC", "DSDT", "ssdt", "OEM1"};
  std::vector<Model> model;
  std::string warnings;
  uint32_t seed = 20211217;
  // A fixed-seed linear congruential generator makes every run register the same sequence; the
  // shift drops the low bits, whose period is short.
  auto random = [&seed](uint32_t range) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) % range;
  };

  testing::OutputCapture capture;
  // With five signatures and instances below 400, clashes are frequent and renumbering pushes
  // instances past 400; the sweep below checks up to 1200.
  for (int i = 0; i < 2000; ++i) {
    const std::string signature = kSignatures[random(5)];
    const uint32_t instance = random(400);
    const char* directory = kDirectories[random(3)];
    ASSERT_EQ(RegisterTable(signature.c_str(), instance, directory), AE_OK);
    bool clash = false;
    uint32_t highest = 0;
    // The registry's rule rebuilt by brute force: a clash is any earlier entry of the signature
    // with that instance, and the replacement is one above the signature's highest instance.
    for (const Model& other : model) {
      if (other.signature != signature) continue;
      clash = clash || other.instance == instance;
      highest = std::max(highest, other.instance);
    }
    // Listed files keep the requested instance as their file instance; tables in memory get 0, as
    // RegisterTable stores them.
    model.push_back(
        {signature, clash ? highest + 1 : instance, directory, directory ? instance : 0});
    if (clash && instance != 0) {
      warnings += signature + ": Warning unmatched table instance " + std::to_string(instance) +
                  ", expected " + std::to_string(highest + 1) + "\n";
    }
  }
  EXPECT_EQ(capture.Finish().err, warnings);
  ASSERT_EQ(TableRegistry.count, model.size());

  for (uint32_t i = 0; i < model.size(); ++i) {
    const RegistryEntry* entry = RegistryEntryAt(i);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(std::string(entry->signature, 4), model[i].signature) << i;
    ASSERT_EQ(entry->instance, model[i].instance) << i;
  }
  // What a walk would find: the first entry of each name and of each listed file, and the
  // instances of each signature in order.
  std::map<std::pair<std::string, uint32_t>, uint32_t> first;
  std::map<std::tuple<const char*, std::string, uint32_t>, uint32_t> first_file;
  std::map<std::string, std::set<uint32_t>> instances;
  for (uint32_t i = 0; i < model.size(); ++i) {
    const Model& m = model[i];
    // emplace leaves an existing key untouched, so each map keeps the first index, as the index's
    // Store does without replace.
    first.emplace(std::pair(m.signature, m.instance), i);
    if (m.directory) first_file.emplace(std::tuple(m.directory, m.signature, m.file_instance), i);
    instances[m.signature].insert(m.instance);
  }
  // Entries are identified by their offset from the first entry, which holds because nothing is
  // registered after this point.
  const RegistryEntry* const base = RegistryEntryAt(0);
  for (const char* signature : kSignatures) {
    for (uint32_t instance = 0; instance < 1200; ++instance) {
      SCOPED_TRACE(std::string(signature) + " " + std::to_string(instance));
      auto named = first.find({signature, instance});
      const RegistryEntry* entry = FindRegistryEntry(signature, instance);
      ASSERT_EQ(entry ? long(entry - base) : -1, named != first.end() ? long(named->second) : -1);

      // upper_bound gives the lowest instance strictly above `instance`, which is what
      // NextRegisteredInstance must return.
      auto above = instances[signature].upper_bound(instance);
      uint32_t next = 0;
      ASSERT_EQ(NextRegisteredInstance(signature, instance, &next),
                above != instances[signature].end());
      if (above != instances[signature].end()) {
        ASSERT_EQ(next, *above);
      }

      // Only the two named directories; a null directory marks a table in memory and has no file
      // key.
      for (const char* directory : {kDirectories[1], kDirectories[2]}) {
        auto file = first_file.find({directory, signature, instance});
        const RegistryEntry* listed = FindListedTable(directory, signature, instance);
        ASSERT_EQ(listed ? long(listed - base) : -1,
                  file != first_file.end() ? long(file->second) : -1);
      }
    }
  }
}

}  // namespace
}  // namespace halvorn
