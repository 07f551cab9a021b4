/*
 * Tests NormalizationTable, which maps raw OS, architecture and vendor strings to fixed words.
 * Also tests Capabilities, which turns a hardware probe into a record of raw and normalized values
 * with their sources, plus a SHA-256 digest of its canonical text. A private table keeps the
 * expected record and the pinned digest apart from the shipped table, which has its own coverage
 * test. Other tests pin how bad quantities become UNKNOWN and that member order and non-ASCII text
 * leave the canonical bytes alone. They also check that with_runtime_devices returns a new record
 * instead of changing its source.
 */
#include "brisvane_bench/planner/capabilities.h"

#include <gtest/gtest.h>

#include "brisvane_bench/core/files.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

// A table of its own, so edits of the shipped table never move the pinned
// digest below.
constexpr const char* kTable = R"({
  "version": "test-normalization-v1",
  "os": {"exact": {"Linux": "linux", "macOS": "macos"}, "prefixes": {"Microsoft Windows": "windows"}},
  "arch": {"exact": {"x86_64": "x86_64", "AMD64": "x86_64", "arm64": "arm64"}, "prefixes": {}},
  "vendor": {"exact": {"Apple": "apple", "NVIDIA": "nvidia", "AMD": "amd"},
             "prefixes": {"NVIDIA ": "nvidia", "AMD": "amd", "AMD Radeon": "radeon"}}
})";

// Parsed once into a static and shared, so every test uses the same table object.
std::shared_ptr<const NormalizationTable> table() {
  static auto t = std::make_shared<const NormalizationTable>(parse_json(kTable));
  return t;
}

// The machine id, device id, driver, kernel version and available memory are here so the test can
// check they are left out of the record.
Json linux_probe() {
  return parse_json(R"({
    "host": {"os": "Linux", "osVersion": "Ubuntu 24.04 LTS", "kernel": "Linux 6.8.0", "arch": "x86_64",
             "machineId": "0123456789abcdef"},
    "cpu": {"manufacturer": "AMD", "model": "AMD Ryzen 9 7950X 16-Core Processor", "physicalCores": 16,
            "logicalCores": 32},
    "memory": {"installedBytes": 68719476736, "availableAtStartBytes": 60000000000},
    "accelerators": [
      {"manufacturer": "NVIDIA", "model": "NVIDIA GeForce RTX 4090", "deviceId": "cuda:0",
       "memoryArchitecture": "dedicated-vram", "dedicatedVramBytes": 25757220864,
       "unifiedMemoryBytes": null, "driver": "550.54", "backend": "CUDA"}
    ]
  })");
}

// Fixed disk value and source, no runtime devices and no artifact id, so the result depends only
// on the probe.
Capabilities build(const Json& probe) {
  return Capabilities::from_probe(probe, std::nullopt, std::nullopt, Json(500000000000),
                                  "free space on the artifact cache volume", table());
}

// The vendor prefixes list AMD before AMD Radeon, so the AMD Radeon case giving amd shows the
// parsed table keeps the file's member order.
TEST(Normalize, Rules) {
  struct Case {
    const char* kind;
    Json raw;
    const char* word;
  } cases[] = {
      {"os", "Linux", "linux"},
      {"os", "  macOS\t", "macos"},
      {"os", "Microsoft Windows 11 Pro", "windows"},
      {"os", "linux", "UNKNOWN"},  // case-sensitive
      {"os", "FreeBSD", "UNKNOWN"},
      {"os", "", "UNKNOWN"},
      {"os", "   ", "UNKNOWN"},
      {"os", "UNKNOWN", "UNKNOWN"},
      {"os", 3, "UNKNOWN"},
      {"os", nullptr, "UNKNOWN"},
      {"arch", "AMD64", "x86_64"},
      {"vendor", "AMD Radeon RX 7900 XTX", "amd"},  // first prefix in file order wins
      {"vendor", "NVIDIA GeForce RTX 4090", "nvidia"},
  };
  // Surrounding whitespace is trimmed before the case-sensitive exact lookup, and a miss falls
  // through to the prefixes. Strings that match nothing, empty text, non-strings and null all give
  // UNKNOWN.
  for (const Case& c : cases) EXPECT_EQ(table()->normalize(c.kind, c.raw), c.word) << c.raw;
}

TEST(Normalize, MissingMembersFailWhenFirstNeeded) {
  // The constructor accepts a table missing most members; each accessor throws runtime_error only
  // when it reaches an absent member.
  NormalizationTable partial(parse_json(R"({"os": {"exact": {}}})"));
  EXPECT_THROW(partial.version(), std::runtime_error);
  EXPECT_THROW(partial.normalize("arch", "x86_64"), std::runtime_error);
  EXPECT_THROW(partial.normalize("os", "Linux"), std::runtime_error);  // no prefixes
  testing::TempDir dir;
  // load separates a missing file (FileError) from a malformed one (JsonError).
  EXPECT_THROW(NormalizationTable::load(dir / "absent.json"), FileError);
  testing::write_text(dir / "bad.json", "{");
  EXPECT_THROW(NormalizationTable::load(dir / "bad.json"), JsonError);
}

TEST(Normalize, ShippedTableCoversProbeAndRuntimeNames) {
  // Reads the table shipped in the source tree, so this breaks if an edit there drops a name the
  // probe or the runtime reports.
  auto shipped = NormalizationTable::load(testing::source_dir() / CAPABILITY_NORMALIZATION_FILE);
  struct Case {
    const char* kind;
    const char* raw;
    const char* word;
  } cases[] = {
      {"os", "macOS", "macos"},         {"os", "Linux", "linux"},
      {"os", "Microsoft Windows 11 Pro", "windows"},
      {"os", "Microsoft Windows Server 2022 Datacenter", "windows"},
      {"arch", "x86_64", "x86_64"},     {"arch", "AMD64", "x86_64"},
      {"arch", "arm64", "arm64"},       {"arch", "aarch64", "arm64"},
      {"arch", "ARM64", "arm64"},
      {"vendor", "Apple", "apple"},     {"vendor", "NVIDIA", "nvidia"},
      {"vendor", "AMD", "amd"},         {"vendor", "Intel", "intel"},
      {"vendor", "Apple M2 Max", "apple"},
      {"vendor", "NVIDIA GeForce RTX 4090", "nvidia"},
      {"vendor", "AMD Radeon RX 7900 XTX", "amd"},
      {"vendor", "AMD Radeon(TM) Graphics (RADV REMBRANDT)", "amd"},
      {"vendor", "Intel(R) Arc(tm) A770 Graphics (DG2)", "intel"},
      {"vendor", "llvmpipe (LLVM 15.0.7, 256 bits)", "UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_EQ(shipped->normalize(c.kind, c.raw), c.word) << c.raw;
  // The version string is what each record carries in its normalization member.
  EXPECT_EQ(shipped->version(), "capability-normalization-v1");
}

TEST(Capabilities, RecordFromProbe) {
  Capabilities caps = build(linux_probe());
  // Members appear in the order the record is built, not alphabetically. OS, architecture and
  // vendor carry raw and normalized words, while model strings and memoryArchitecture keep only
  // raw. A null unifiedMemoryBytes becomes UNKNOWN with a null source.
  EXPECT_EQ(write_pretty(caps.data()), R"json({
  "normalization": "test-normalization-v1",
  "os": {
    "raw": "Linux",
    "normalized": "linux",
    "source": "brisvane_bench.system.probe"
  },
  "osVersion": {
    "raw": "Ubuntu 24.04 LTS",
    "source": "brisvane_bench.system.probe"
  },
  "arch": {
    "raw": "x86_64",
    "normalized": "x86_64",
    "source": "brisvane_bench.system.probe"
  },
  "cpu": {
    "model": {
      "raw": "AMD Ryzen 9 7950X 16-Core Processor"
    },
    "logicalCores": {
      "value": 32,
      "source": "brisvane_bench.system.probe"
    }
  },
  "systemMemoryBytes": {
    "value": 68719476736,
    "source": "brisvane_bench.system.probe"
  },
  "osAccelerators": [
    {
      "vendor": {
        "raw": "NVIDIA",
        "normalized": "nvidia"
      },
      "model": {
        "raw": "NVIDIA GeForce RTX 4090"
      },
      "memoryArchitecture": {
        "raw": "dedicated-vram"
      },
      "dedicatedVramBytes": {
        "value": 25757220864,
        "source": "brisvane_bench.system.probe (vendor tool)"
      },
      "unifiedMemoryBytes": {
        "value": "UNKNOWN",
        "source": null
      }
    }
  ],
  "runtimeDevices": null,
  "freeDiskBytes": {
    "value": 500000000000,
    "source": "free space on the artifact cache volume"
  }
}
)json");
  EXPECT_EQ(caps.os(), "linux");
  EXPECT_EQ(caps.arch(), "x86_64");
  EXPECT_TRUE(caps.runtime_devices().is_null());
  // The only accelerator normalizes to a known vendor word that counts here.
  EXPECT_TRUE(caps.has_non_apple_accelerator());
  // Nothing that identifies this one machine is carried over.
  for (const char* secret : {"0123456789abcdef", "cuda:0", "550.54", "6.8.0", "60000000000"})
    EXPECT_EQ(caps.canonical().find(secret), std::string::npos) << secret;
}

TEST(Capabilities, PinnedDigest) {
  Capabilities caps = build(linux_probe());
  // The digest is the SHA-256 hex of the canonical text, so the pinned value moves with any change
  // to the canonical form, kTable or linux_probe.
  EXPECT_EQ(caps.digest(), sha256_hex(caps.canonical()));
  EXPECT_EQ(caps.digest(), "ec6c0b5ec8bc8b27f8f9a822c442127842ec0a7a6b37d77c23753f40184f8686");
}

TEST(Capabilities, Quantities) {
  Json probe = parse_json(R"({"host": {"os": "Plan9"}, "cpu": {"logicalCores": true},
    "memory": {"installedBytes": "UNKNOWN"},
    "accelerators": [{"manufacturer": "Apple", "dedicatedVramBytes": null, "unifiedMemoryBytes": 17179869184},
                     {"manufacturer": "Matrox", "dedicatedVramBytes": 0, "unifiedMemoryBytes": -5},
                     {"manufacturer": "UNKNOWN", "dedicatedVramBytes": 1.5e9}]})");
  // All side inputs absent: no devices, no artifact id, a null disk value and no disk source.
  Json d = Capabilities::from_probe(probe, std::nullopt, std::nullopt, nullptr, std::nullopt, table()).data();
  // Plan9 is not in the table, so only the normalized word becomes UNKNOWN while the raw text is
  // kept.
  EXPECT_EQ(d["os"], parse_json(R"({"raw": "Plan9", "normalized": "UNKNOWN", "source": "brisvane_bench.system.probe"})"));
  // Missing strings become the raw word UNKNOWN.
  EXPECT_EQ(d["osVersion"]["raw"], "UNKNOWN");
  EXPECT_EQ(d["cpu"]["model"]["raw"], "UNKNOWN");
  // A boolean is not a count, so the value is UNKNOWN, but the probe is still named as its source.
  EXPECT_EQ(d["cpu"]["logicalCores"], parse_json(R"({"value": "UNKNOWN", "source": "brisvane_bench.system.probe"})"));
  EXPECT_EQ(d["systemMemoryBytes"], parse_json(R"({"value": "UNKNOWN", "source": null})"));
  const Json& apple = d["osAccelerators"][0];
  // A null size has no source; the unified size on the same accelerator keeps the probe as its
  // source.
  EXPECT_EQ(apple["dedicatedVramBytes"], parse_json(R"({"value": "UNKNOWN", "source": null})"));
  EXPECT_EQ(apple["unifiedMemoryBytes"]["source"], "brisvane_bench.system.probe");
  const Json& matrox = d["osAccelerators"][1];
  // Zero and negative sizes both become UNKNOWN, and the vendor-tool source stays for zero.
  EXPECT_EQ(matrox["dedicatedVramBytes"],
            parse_json(R"j({"value": "UNKNOWN", "source": "brisvane_bench.system.probe (vendor tool)"})j"));
  EXPECT_EQ(matrox["unifiedMemoryBytes"]["value"], "UNKNOWN");
  // A size given as 1.5e9 on an accelerator whose manufacturer is UNKNOWN also comes out as
  // UNKNOWN.
  EXPECT_EQ(d["osAccelerators"][2]["dedicatedVramBytes"]["value"], "UNKNOWN");
  EXPECT_EQ(d["freeDiskBytes"], parse_json(R"({"value": "UNKNOWN", "source": null})"));
  // With a disk value of 0 and no source text, the default source is filled in, unlike the null
  // value above whose source stays null.
  Json zero_disk = Capabilities::from_probe(Json::object(), std::nullopt, std::nullopt, Json(0), std::nullopt,
                                            table()).data()["freeDiskBytes"];
  EXPECT_EQ(zero_disk["source"], DEFAULT_FREE_DISK_SOURCE);
}

TEST(Capabilities, NonAppleAccelerator) {
  // The probe holds only an accelerators array, so no other section affects the answer.
  auto with = [](const char* accelerators) {
    Json probe = Json::object();
    probe["accelerators"] = parse_json(accelerators);
    return Capabilities::from_probe(probe, std::nullopt, std::nullopt, nullptr, std::nullopt, table())
        .has_non_apple_accelerator();
  };
  EXPECT_FALSE(with("[]"));
  EXPECT_FALSE(with(R"([{"manufacturer": "Apple"}])"));
  // Only a manufacturer that normalizes to a known vendor word counts; unknown names, the literal
  // UNKNOWN and a missing manufacturer do not.
  EXPECT_FALSE(with(R"([{"manufacturer": "Matrox"}, {"manufacturer": "UNKNOWN"}, {}])"));
  // One counting accelerator is enough even when another in the list does not count.
  EXPECT_TRUE(with(R"([{"manufacturer": "Apple"}, {"manufacturer": "AMD"}])"));
  // A probe that is an array rather than an object gives false instead of throwing.
  EXPECT_FALSE(Capabilities::from_probe(parse_json("[1]"), std::nullopt, std::nullopt, nullptr, std::nullopt,
                                        table()).has_non_apple_accelerator());
}

TEST(Capabilities, MemberOrderDoesNotChangeTheDigest) {
  Json probe = linux_probe();
  Json reordered = Json::object();
  for (const char* key : {"accelerators", "memory", "cpu", "host"}) {
    Json section = probe[key];
    if (section.is_object()) {
      Json flipped = Json::object();
      std::vector<std::string> keys;
      // Inserting each key at the front reverses the members inside every object section, and the
      // sections themselves are added in reverse.
      for (const auto& [k, v] : section.items()) keys.insert(keys.begin(), k);
      for (const auto& k : keys) flipped[k] = section[k];
      section = flipped;
    }
    reordered[key] = section;
  }
  // The one-line texts really differ, so the equal canonical forms below are not equal by
  // accident.
  EXPECT_NE(write_one_line(probe), write_one_line(reordered));
  EXPECT_EQ(build(probe).canonical(), build(reordered).canonical());
  EXPECT_EQ(build(probe).digest(), build(reordered).digest());
  Capabilities caps = build(probe);
  // Adding devices afterwards and passing them to from_probe give the same canonical text.
  EXPECT_EQ(caps.with_runtime_devices({}, "r").canonical(),
            Capabilities::from_probe(reordered, std::vector<RuntimeDevice>{}, "r", Json(500000000000),
                                     "free space on the artifact cache volume", table())
                .canonical());
}

TEST(Capabilities, NonAsciiIsHashedAsUtf8) {
  Json probe = linux_probe();
  // The model name holds non-ASCII characters as raw UTF-8 bytes.
  probe["cpu"]["model"] = "Prozessor für Ärzte \xe2\x84\xa2";
  Capabilities caps = build(probe);
  std::string canonical = caps.canonical();
  EXPECT_NE(canonical.find("\"raw\":\"Prozessor für Ärzte \xe2\x84\xa2\""), std::string::npos);
  EXPECT_EQ(canonical.find("\\u"), std::string::npos);
  EXPECT_EQ(caps.digest(), sha256_hex(canonical));
}

TEST(Capabilities, WithRuntimeDevicesLeavesTheOriginalAlone) {
  Capabilities caps = build(linux_probe());
  std::string before = caps.canonical();
  Json data_before = caps.data();

  // An empty device list gives an empty array rather than null, and that alone changes the digest.
  Capabilities empty = caps.with_runtime_devices({}, "llama-cpp-b11146-linux-x64-vulkan");
  EXPECT_EQ(empty.runtime_devices(), Json::array());
  EXPECT_NE(empty.digest(), caps.digest());

  // The arguments are id, name, backend, total bytes, free bytes and memory sharing; the sizes are
  // 24564 and 23008 MiB.
  RuntimeDevice gpu("Vulkan0", "NVIDIA GeForce RTX 4090", "vulkan", 24564LL * 1048576, 23008LL * 1048576, false);
  Capabilities full = caps.with_runtime_devices({gpu}, "rt-1");
  Json expected = gpu.to_json();
  // Each device's JSON gains runtimeArtifactId from the second argument.
  expected["runtimeArtifactId"] = "rt-1";
  EXPECT_EQ(full.runtime_devices(), Json::array({expected}));
  // The copy's members are sorted; only runtimeDevices differs.
  EXPECT_EQ(full.data().begin().key(), "arch");
  Json stripped = full.data();
  stripped["runtimeDevices"] = nullptr;
  // With runtimeDevices reset to null, the copy hashes to the original's canonical text, so
  // nothing else was changed.
  EXPECT_EQ(hashing_canonical(stripped), before);

  // The original keeps its text, its data and its null device list.
  EXPECT_EQ(caps.canonical(), before);
  EXPECT_EQ(caps.data(), data_before);
  EXPECT_TRUE(caps.runtime_devices().is_null());

  Capabilities via_probe = Capabilities::from_probe(linux_probe(), std::vector<RuntimeDevice>{gpu}, std::nullopt,
                                                    Json(500000000000), "free space on the artifact cache volume",
                                                    table());
  // When from_probe gets devices but no artifact id, each device records UNKNOWN.
  EXPECT_EQ(via_probe.runtime_devices()[0]["runtimeArtifactId"], "UNKNOWN");
}

}  // namespace
}  // namespace brisvane
