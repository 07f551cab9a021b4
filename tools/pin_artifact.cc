// pin-artifact: prints what a catalogue entry pins for one file.
//
//   pin-artifact [--format tar.gz|zip] <https URL or local file>
//
// Prints the file name, size and SHA-256, and for a runtime archive (format
// given, or a name ending in .tar.gz, .tgz or .zip) the contents digest of
// both kinds: "full" (with executable bits) and "portable" (without). The
// archive is extracted with the same rules the store applies, so an archive
// the store would refuse is refused here too.
//
// A URL is downloaded over verified HTTPS into a scratch directory,
// following up to ten HTTPS redirects. Run it with network access when
// adding a catalogue entry; the program itself never calls it.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "brisvane_bench/artifacts/archive.h"
#include "brisvane_bench/artifacts/url.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/net/http_stream.h"

namespace {

namespace fs = std::filesystem;
using namespace brisvane;

constexpr int kMaxRedirects = 10;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "pin-artifact-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool is_https(const std::string& text) {
  auto url = artifacts::parse_url(text);
  return url && url->scheme_lower() == "https" && !url->host.empty();
}

// Downloads |url| into |out|, following HTTPS redirects only.
void download(std::string url, const fs::path& out) {
  for (int hop = 0;; ++hop) {
    if (!is_https(url)) throw std::runtime_error("refusing a non-HTTPS location: " + url);
    net::HttpRequest request{url, {{"User-Agent", "brisvane-bench-pin/1"}, {"Accept-Encoding", "identity"}}, 60.0};
    auto stream = net::HttpStream::open(request);
    long status = stream->status();
    if (status >= 300 && status < 400) {
      auto location = stream->header("Location");
      auto next = location ? artifacts::resolve_url(url, *location) : std::nullopt;
      if (!next || hop >= kMaxRedirects) throw std::runtime_error("bad or too many redirects from " + url);
      url = *next;
      continue;
    }
    if (status >= 400) throw std::runtime_error("HTTP " + std::to_string(status) + " from " + url);
    std::ofstream file(out, std::ios::binary);
    std::vector<char> piece(1 << 20);
    while (size_t n = stream->read(piece.data(), piece.size())) file.write(piece.data(), static_cast<std::streamsize>(n));
    if (!file.flush()) throw std::runtime_error("cannot write " + out.string());
    return;
  }
}

std::string guess_format(const std::string& name) {
  auto ends_with = [&](const char* suffix) { return name.ends_with(suffix); };
  if (ends_with(".tar.gz") || ends_with(".tgz")) return "tar.gz";
  if (ends_with(".zip")) return "zip";
  return "";
}

int run(const std::vector<std::string>& args) {
  std::string format, source;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--format" && i + 1 < args.size()) {
      format = args[++i];
    } else if (args[i] == "-h" || args[i] == "--help" || !source.empty()) {
      std::cerr << "usage: pin-artifact [--format tar.gz|zip] <https URL or local file>\n";
      return 2;
    } else {
      source = args[i];
    }
  }
  if (source.empty()) {
    std::cerr << "usage: pin-artifact [--format tar.gz|zip] <https URL or local file>\n";
    return 2;
  }
  ScratchDir scratch;
  fs::path file = source;
  std::string name = file.filename().string();
  if (source.find("://") != std::string::npos) {
    auto url = artifacts::parse_url(source);
    name = url ? fs::path(url->path).filename().string() : "";
    file = scratch.path() / "download";
    download(source, file);
  }
  if (format.empty()) format = guess_format(name);
  FileDigest digest = sha256_file(file);
  std::cout << "filename: " << name << "\n"
            << "sizeBytes: " << digest.size << "\n"
            << "sha256: " << digest.sha256 << "\n";
  if (format.empty()) return 0;
  if (format != "tar.gz" && format != "zip") throw std::runtime_error("unsupported format: " + format);
  fs::path out = scratch.path() / "out";
  fs::create_directory(out);
  if (format == "tar.gz") {
    artifacts::extract_tar_gz(file, out);
  } else {
    artifacts::extract_zip(file, out);
  }
  artifacts::ContentsManifest manifest = artifacts::contents_manifest(out);
  std::cout << "format: " << format << "\n"
            << "contentsSha256 (full): " << manifest.digest << "\n"
            << "contentsSha256 (portable): " << artifacts::contents_digest_portable(manifest) << "\n"
            << "files: " << manifest.files.size() << ", symlinks: " << manifest.symlinks.size() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "pin-artifact: " << e.what() << "\n";
    return 1;
  }
}
