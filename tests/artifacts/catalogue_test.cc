/*
 * Exercises catalogue parsing end to end. Each test builds a JSON document with the entry and
 * document helpers, serialises it with write_pretty and feeds the text to parse_catalogue. It then
 * checks the resulting Catalogue's lookups, provenance records, digest and host allowlist, and the
 * exact error types and messages raised for rejected input. The standalone helpers safe_filename
 * and quote_literal get rule tables of their own. The shipped catalogue is loaded and checked for
 * well-formed runtime entries, and the list of error codes is pinned so evidence codes stay
 * stable.
 */
#include "brisvane_bench/artifacts/catalogue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "brisvane_bench/artifacts/errors.h"
#include "brisvane_bench/core/files.h"
#include "tests/support/test_support.h"

namespace brisvane::artifacts {
namespace {

// Builds a 64-character digest from one repeated character, so different characters give different
// pins; for example sha_of('a') differs from sha_of('b'), which the duplicate-sha case relies on.
std::string sha_of(char c) { return std::string(64, c); }

// A valid entry; tests change one thing at a time.
Json entry(const std::string& id, const std::string& sha, const std::string& filename,
           const std::string& url = "") {
  return Json::parse(R"({
    "id": ")" + id + R"(", "type": "MODEL", "name": "Model", "version": "1",
    "file": {"filename": ")" + filename + R"(", "sizeBytes": 10, "sha256": ")" + sha + R"("},
    "source": {"repository": "org/repo", "url": ")" +
                     (url.empty() ? "https://models.example.org/org/" + filename : url) + R"("},
    "integrity": {"check": "lfs"},
    "license": {"id": "Apache-2.0", "url": "https://www.apache.org/licenses/LICENSE-2.0",
                "redistributionAllowed": true, "autoDownloadAllowed": true,
                "requiredNotices": ["n1"], "review": {"by": "x"}},
    "validation": {"status": "NOT_VALIDATED"},
    "model": {"quantization": "Q4_K_M"}})");
}

// Wraps the entries in a top-level document with the fixed version "test-1", which appears in the
// not-in-catalogue messages below. It lists one exact source host, one wildcard source host and
// one redirect-only host, which HostMatching probes.
Json document(Json entries) {
  Json doc = Json::object();
  doc["catalogueVersion"] = "test-1";
  doc["allowedSourceHosts"] = {"models.example.org", "*.cdn.example.net"};
  doc["allowedRedirectHosts"] = {"redirect.example.com"};
  doc["artifacts"] = std::move(entries);
  return doc;
}

// Goes through text rather than handing over the Json, so the digest and decoding path of
// parse_catalogue run just as they do for a file.
Catalogue parse(const Json& doc) { return parse_catalogue(write_pretty(doc)); }

// Runs |fn| and returns the message of the exception of type E it throws.
template <typename E, typename F>
std::string message_of(F fn) {
  // Returns a sentinel instead of failing when nothing is thrown, so a missing exception shows up
  // as a mismatched message; an exception of any type other than E propagates and fails the test.
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(CatalogueTest, ParsesEntriesWithProvenanceInOrder) {
  Json runtime = entry("rt", sha_of('b'), "rt.tar.gz");
  runtime["type"] = "RUNTIME";  // no runtime block: empty metadata
  const Catalogue catalogue = parse(document({entry("m", sha_of('a'), "m.gguf"), runtime}));
  EXPECT_EQ(catalogue.version(), "test-1");
  ASSERT_EQ(catalogue.entries().size(), 2u);
  // A RUNTIME entry without a runtime block gets an empty object as metadata, not null.
  EXPECT_EQ(catalogue.get("rt").metadata, Json::object());
  EXPECT_EQ(catalogue.of_type("RUNTIME").size(), 1u);
  // Type lookup is case-sensitive.
  EXPECT_TRUE(catalogue.of_type("runtime").empty());
  const CatalogueEntry& m = catalogue.get("m");
  EXPECT_EQ(m.metadata, Json::parse(R"({"quantization": "Q4_K_M"})"));
  // The entry's source keeps only the upstream details; the url is absent here, yet it reappears
  // inside provenance below.
  EXPECT_EQ(m.source, Json::parse(R"({"repository": "org/repo"})"));
  // The expected text lists keys alphabetically while the loop below finds record order, so
  // hashing_style sorts keys and this comparison checks content only.
  EXPECT_EQ(write_json(m.provenance(), hashing_style()),
            R"({"artifactId":"m","filename":"m.gguf","integrity":{"check":"lfs"},)"
            R"("license":{"autoDownloadAllowed":true,"id":"Apache-2.0","redistributionAllowed":true,)"
            R"("requiredNotices":["n1"],"review":{"by":"x"},"url":"https://www.apache.org/licenses/LICENSE-2.0"},)"
            R"("metadata":{"quantization":"Q4_K_M"},"name":"Model","sha256":")" + sha_of('a') +
                R"(","sizeBytes":10,"source":{"repository":"org/repo","url":"https://models.example.org/org/m.gguf"},)"
                R"("type":"MODEL","validation":{"status":"NOT_VALIDATED"},"version":"1"})");
  // Record order, with the upstream details before the url.
  const Json provenance = m.provenance();
  // Walks the top-level keys in iteration order; the expected list is not alphabetical, so this
  // Json type keeps insertion order.
  std::string keys;
  for (auto it = provenance.begin(); it != provenance.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "artifactId,type,name,version,filename,sizeBytes,sha256,source,integrity,"
                  "license,validation,metadata,");
  EXPECT_EQ(provenance["source"].begin().key(), "repository");
}

// The digest is taken over the raw text, so one trailing space changes it while the parsed entries
// stay equal.
TEST(CatalogueTest, DigestCoversExactBytes) {
  const Json doc = document({entry("m", sha_of('a'), "m.gguf")});
  const std::string text = write_pretty(doc);
  const Catalogue a = parse_catalogue(text);
  const Catalogue b = parse_catalogue(text + " ");
  EXPECT_EQ(a.sha256(), sha256_hex(text));
  EXPECT_NE(a.sha256(), b.sha256());
  EXPECT_EQ(a.get("m"), b.get("m"));
}

TEST(CatalogueTest, GetUnknownIdRaisesNotInCatalogue) {
  const Catalogue catalogue = parse(document(Json::array()));
  try {
    catalogue.get("x'y");
    FAIL();
  } catch (const NotInCatalogue& e) {
    // what() quotes the id as quote_literal would: an id that holds a single quote is wrapped in
    // double quotes.
    EXPECT_STREQ(e.what(), "Artifact \"x'y\" is not in catalogue test-1");
  }
  try {
    catalogue.get("X");
    FAIL();
  } catch (const ArtifactError& e) {
    // Caught through the ArtifactError base. The evidence carries code, artifactId and message,
    // and one_line_style separates items with a comma and a space, unlike hashing_style.
    EXPECT_EQ(write_json(e.as_evidence(), one_line_style()),
              R"({"code": "ARTIFACT_NOT_IN_CATALOGUE", "artifactId": "X", )"
              R"("message": "Artifact 'X' is not in catalogue test-1"})");
  }
}

// Each case is one document that parse must reject with exactly this message; the loop catches
// ArtifactError, so subclasses such as SourceNotAllowed match as well.
TEST(CatalogueTest, ParseFailuresHaveExactMessages) {
  struct Case {
    const char* name;
    Json doc;
    std::string message;
  };
  Json http = entry("h", sha_of('b'), "h.gguf", "http://models.example.org/h.gguf");
  Json redirect_only = entry("r", sha_of('b'), "r.gguf", "https://redirect.example.com/r.gguf");
  Json suffix = entry("s", sha_of('b'), "s.gguf", "https://models.example.org/xs.gguf");
  Json http_licence = entry("l", sha_of('b'), "l.gguf");
  http_licence["license"]["url"] = "http://example.org/licence";
  Json bad_size = entry("z", sha_of('b'), "z.gguf");
  bad_size["file"]["sizeBytes"] = "big";
  Json no_file = entry("f", sha_of('b'), "f.gguf");
  no_file.erase("file");
  Json size_2_63 = entry("y", sha_of('b'), "y.gguf");
  // 2^63 is one past the largest signed 64-bit value and only fits as unsigned; the case expects
  // rejection rather than a wrapped negative size.
  size_2_63["file"]["sizeBytes"] = 9223372036854775808ULL;
  Json size_2_64 = entry("x", sha_of('b'), "x.gguf");
  // A literal above the unsigned 64-bit range is a double, and the case expects the same size
  // message for it, not a schema type error.
  size_2_64["file"]["sizeBytes"] = 18446744073709551616.0;
  // Schema violations name a slash-separated path into the document, for example
  // artifacts/0/file/sizeBytes for the first entry's size.
  const std::vector<Case> cases = {
      {"duplicate id", document({entry("m", sha_of('a'), "a.gguf"), entry("m", sha_of('b'), "b.gguf")}),
       "Duplicate artifact id: m"},
      {"duplicate sha names the later id first",
       document({entry("first", sha_of('a'), "a.gguf"), entry("second", sha_of('a'), "b.gguf")}),
       "second and first pin the same bytes"},
      {"http source", document({http}), "h: source URL is not HTTPS on an allowlisted host"},
      {"redirect host as source", document({redirect_only}),
       "r: source URL is not HTTPS on an allowlisted host"},
      {"path merely ends with the name", document({suffix}),
       "s: source URL does not name the pinned file"},
      {"auto download with http licence", document({http_licence}),
       "l: auto-downloadable artifacts need an HTTPS licence URL"},
      {"schema type", document({bad_size}),
       "Catalogue schema violation at artifacts/0/file/sizeBytes: 'big' is not of type 'integer'"},
      {"size 2^63", document({size_2_63}), "y: file.sizeBytes is not an integer below 2^63"},
      {"size 2^64 read as a float", document({size_2_64}), "x: file.sizeBytes is not an integer below 2^63"},
      {"schema required", document({no_file}),
       "Catalogue schema violation at artifacts/0: 'file' is a required property"},
  };
  for (const Case& c : cases) {
    // Labels failures with the case name, since messages alone repeat across cases (the two size
    // cases share one).
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of<ArtifactError>([&] { parse(c.doc); }), c.message);
  }
}

// Nesting of 100000 and 1000000 brackets must be refused as invalid JSON with the 512-level limit
// message; only the message prefix is compared.
TEST(CatalogueTest, DeeplyNestedMemberIsRefusedAsBadJson) {
  for (size_t depth : {size_t{100000}, size_t{1000000}}) {
    const std::string text = R"({"catalogueVersion": "x", "artifacts": [{"id": )" + std::string(depth, '[') +
                             std::string(depth, ']') + "}]}";
    const std::string message = message_of<ArtifactError>([&] { parse_catalogue(text); });
    // rfind from position 0 can only match at index 0, so it works as a prefix test and leaves the
    // text after the limit message free.
    EXPECT_EQ(message.rfind("Catalogue is not valid UTF-8 JSON: JSON nested deeper than 512 levels", 0), 0u)
        << message;
  }
}

// Checks which exception class each failure raises and what id it carries. The source rule raises
// SourceNotAllowed with the entry id, while the licence rule raises a plain CatalogueError with no
// id, even though its message names the entry.
TEST(CatalogueTest, ErrorTypesAndCarriedIds) {
  Json http = entry("h", sha_of('b'), "h.gguf", "http://models.example.org/h.gguf");
  try {
    parse(document({http}));
    FAIL();
  } catch (const SourceNotAllowed& e) {
    EXPECT_STREQ(e.code(), "SOURCE_URL_NOT_ALLOWED");
    EXPECT_EQ(e.artifact_id(), "h");
  }
  Json licence = entry("l", sha_of('b'), "l.gguf");
  licence["license"]["url"] = "http://example.org/licence";
  try {
    parse(document({licence}));
    FAIL();
  } catch (const CatalogueError& e) {
    EXPECT_STREQ(e.code(), "CATALOGUE_INVALID");
    EXPECT_EQ(e.artifact_id(), std::nullopt);
  }
  // A 0xff byte is never valid UTF-8, so decoding fails before JSON syntax matters; the
  // unterminated brace below fails on syntax instead, and both share one prefix.
  EXPECT_EQ(message_of<CatalogueError>([] { parse_catalogue("{\"a\": \xff}"); })
                .rfind("Catalogue is not valid UTF-8 JSON: ", 0),
            0u);
  EXPECT_EQ(message_of<CatalogueError>([] { parse_catalogue("{"); })
                .rfind("Catalogue is not valid UTF-8 JSON: ", 0),
            0u);
  // Not an artifact error: the file-name rule is a plain invalid argument.
  Json bad_name = entry("n", sha_of('b'), "CON.gguf");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { parse(document({bad_name})); }),
            "Reserved filename on Windows: 'CON.gguf'");
}

// A query string after the file name is allowed, a plain-HTTP licence URL is accepted once
// autoDownloadAllowed is false, and a percent sign may appear in the filename as long as the URL
// path spells it identically.
TEST(CatalogueTest, AcceptsQueryStringsAndPlainHttpLicenceWithoutAutoDownload) {
  Json query = entry("q", sha_of('a'), "q.gguf", "https://models.example.org/x/q.gguf?download=true");
  Json manual = entry("m", sha_of('b'), "m.gguf");
  manual["license"]["autoDownloadAllowed"] = false;
  manual["license"]["url"] = "http://example.org/licence";
  Json encoded = entry("e", sha_of('c'), "a%20b.gguf", "https://models.example.org/a%20b.gguf");
  EXPECT_EQ(parse(document({query, manual, encoded})).entries().size(), 3u);
  // The path is compared as written, never percent-decoded.
  Json decoded = entry("d", sha_of('d'), "a b.gguf", "https://models.example.org/a%20b.gguf");
  EXPECT_EQ(message_of<CatalogueError>([&] { parse(document({decoded})); }),
            "d: source URL does not name the pinned file");
}

TEST(CatalogueTest, HostMatching) {
  const Catalogue catalogue = parse(document(Json::array()));
  struct Case {
    const char* url;
    bool source;
    bool redirect;
  };
  // Each URL is checked as a source and again with redirect hosts allowed. Scheme and host compare
  // case-insensitively, and userinfo and port are ignored. A wildcard needs at least one label
  // before its suffix, and redirect hosts match exactly. Backslash, fragment, trailing-@ and space
  // tricks that make the real host differ from the apparent one are refused. In every row a
  // source-allowed URL is also redirect-allowed.
  const std::vector<Case> cases = {
      {"https://models.example.org/a", true, true},
      {"HTTPS://MODELS.Example.ORG/a", true, true},
      {"https://user:pw@models.example.org:8443/a", true, true},
      {"http://models.example.org/a", false, false},
      {"ftp://models.example.org/a", false, false},
      {"https:///a", false, false},
      {"models.example.org/a", false, false},
      {"https://a.cdn.example.net/x", true, true},
      {"https://a.b.cdn.example.net/x", true, true},
      {"https://cdn.example.net/x", false, false},
      {"https://evilcdn.example.net/x", false, false},
      {"https://redirect.example.com/x", false, true},
      {"https://sub.redirect.example.com/x", false, false},
      {"https://models.example.org.evil.com/a", false, false},
      {"https://evil.com\\@models.example.org/a", false, false},
      {"https://evil.com#@models.example.org/a", false, false},
      {"https://models.example.org@evil.com/a", false, false},
      {"https://models.example.org /a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(catalogue.host_allowed(c.url), c.source);
    EXPECT_EQ(catalogue.host_allowed(c.url, true), c.redirect);
  }
}

TEST(CatalogueTest, LoopbackMirrorCanBeAllowlisted) {
  Json doc = document({entry("m", sha_of('a'), "m.gguf", "https://127.0.0.1:8443/mirror/m.gguf")});
  // Allowlist entries are plain host strings, so loopback addresses can serve as mirrors; the IPv6
  // entry is written bare while the URL brackets it, and the port plays no part.
  doc["allowedSourceHosts"] = {"127.0.0.1", "::1"};
  const Catalogue catalogue = parse(doc);
  EXPECT_TRUE(catalogue.host_allowed("https://127.0.0.1:40123/mirror/m.gguf"));
  EXPECT_TRUE(catalogue.host_allowed("https://[::1]:40123/mirror/m.gguf"));
  EXPECT_FALSE(catalogue.host_allowed("https://127.0.0.2/mirror/m.gguf"));
}

// Accepted names come back unchanged. Rejected ones raise std::invalid_argument whose text embeds
// the name through quote_literal, which is why backslashes, newlines and control bytes appear
// escaped and the apostrophe case switches to double quotes.
TEST(SafeFilenameTest, RuleTable) {
  // 196 characters plus the four-character extension make 200, the longest accepted name; the case
  // with one more character is rejected.
  const std::string long_name = std::string(196, 'a') + ".bin";
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // Reserved-name matching ignores case and looks at the part before the first dot, as Aux.tar.gz
  // shows, while near misses such as COM0, CONSOLE and LPT10 pass; a trailing dot or space counts
  // as unsafe rather than reserved.
  const std::vector<Case> cases = {
      {"model.gguf", ""},
      {"COM0", ""},
      {"CONSOLE", ""},
      {"LPT10.bin", ""},
      {long_name, ""},
      {"it's.gguf", ""},
      {"", "Unsafe artifact filename: ''"},
      {".", "Unsafe artifact filename: '.'"},
      {"..", "Unsafe artifact filename: '..'"},
      {long_name + "x", "Unsafe artifact filename: '" + long_name + "x'"},
      {"a:b", "Unsafe artifact filename: 'a:b'"},
      {"a/b", "Unsafe artifact filename: 'a/b'"},
      {"a\\b", "Unsafe artifact filename: 'a\\\\b'"},
      {"a\"b", "Unsafe artifact filename: 'a\"b'"},
      {"it's?", "Unsafe artifact filename: \"it's?\""},
      {"a\nb", "Unsafe artifact filename: 'a\\nb'"},
      {std::string("a\x01", 2), "Unsafe artifact filename: 'a\\x01'"},
      {"name.", "Unsafe artifact filename: 'name.'"},
      {"name ", "Unsafe artifact filename: 'name '"},
      {"CON", "Reserved filename on Windows: 'CON'"},
      {"con.gguf", "Reserved filename on Windows: 'con.gguf'"},
      {"LPT9.bin", "Reserved filename on Windows: 'LPT9.bin'"},
      {"Aux.tar.gz", "Reserved filename on Windows: 'Aux.tar.gz'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(safe_filename(c.name), c.name);
    } else {
      EXPECT_EQ(message_of<std::invalid_argument>([&] { safe_filename(c.name); }), c.error);
    }
  }
}

// The 200 limit counts code points: 200 two-byte characters (400 bytes) pass, and one more ASCII
// letter fails.
TEST(SafeFilenameTest, CountsCodePointsNotBytes) {
  const std::string two_hundred = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  EXPECT_EQ(safe_filename(two_hundred), two_hundred);
  EXPECT_THROW(safe_filename(two_hundred + "e"), std::invalid_argument);
}

TEST(QuoteLiteralTest, PythonStyle) {
  EXPECT_EQ(quote_literal("abc"), "'abc'");
  EXPECT_EQ(quote_literal("it's"), "\"it's\"");
  EXPECT_EQ(quote_literal("it's \"x\""), "'it\\'s \"x\"'");
  EXPECT_EQ(quote_literal("a\\b\t\r\n"), "'a\\\\b\\t\\r\\n'");
  EXPECT_EQ(quote_literal(std::string("\x7f\x00", 2)), "'\\x7f\\x00'");
  EXPECT_EQ(quote_literal("Gr\xc3\xa4\x66ik"), "'Gr\xc3\xa4\x66ik'");        // printable: kept
  EXPECT_EQ(quote_literal("\xc2\xa0"), "'\\xa0'");                           // no-break space
  EXPECT_EQ(quote_literal("\xe2\x80\x8b"), "'\\u200b'");                     // zero-width space
  EXPECT_EQ(quote_literal("\xf3\xa0\x80\x81"), "'\\U000e0001'");             // language tag
}

// Loads the catalogue shipped with the program rather than a test document. It requires every
// entry to be MODEL or RUNTIME, and each RUNTIME entry's metadata to list the named entrypoint and
// give a platform object.
TEST(ShippedCatalogueTest, LoadsAndPinsWellFormedEntries) {
  const Catalogue catalogue = load_catalogue();
  EXPECT_FALSE(catalogue.entries().empty());
  for (const CatalogueEntry& e : catalogue.entries()) {
    SCOPED_TRACE(e.id);
    EXPECT_TRUE(e.type == "MODEL" || e.type == "RUNTIME");
    if (e.type == "RUNTIME") {
      EXPECT_TRUE(e.metadata.at("entrypoints").contains("llama-bench"));
      EXPECT_TRUE(e.metadata.at("platform").is_object());
    }
  }
}

TEST(ErrorTaxonomyTest, StableCodes) {
  // The list is compared in full and in order, so adding, renaming or reordering a code breaks
  // this test.
  EXPECT_EQ(all_artifact_error_codes(),
            (std::vector<std::string>{"ARTIFACT_ERROR", "CATALOGUE_INVALID",
                                      "ARTIFACT_NOT_IN_CATALOGUE", "AUTO_DOWNLOAD_NOT_ALLOWED",
                                      "SOURCE_URL_NOT_ALLOWED", "DOWNLOAD_FAILED", "SIZE_MISMATCH",
                                      "HASH_MISMATCH", "CACHE_CORRUPT", "OFFLINE_UNAVAILABLE",
                                      "UNSAFE_ARCHIVE", "ARCHIVE_CONTENTS_MISMATCH",
                                      "ACQUISITION_IN_PROGRESS"}));
  const ArtifactError& busy = AcquisitionBusy("busy", "id-1");
  // code() read through an ArtifactError reference still reports the subclass's code.
  EXPECT_STREQ(busy.code(), "ACQUISITION_IN_PROGRESS");
  // An error built without an id writes artifactId as JSON null.
  EXPECT_EQ(write_json(DownloadFailed("no").as_evidence(), one_line_style()),
            R"({"code": "DOWNLOAD_FAILED", "artifactId": null, "message": "no"})");
}

}  // namespace
}  // namespace brisvane::artifacts
