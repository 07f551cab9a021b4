/*
 * Runs the portable bundle's single command. It first checks the bundle with verify_bundle and the
 * models with verify_models, and both must pass before anything runs. It then runs the methodology
 * through env.command_line and packs the folders that newly appeared in results/ into a ZIP with
 * write_result_archive. results/ is listed before and after the run, so only folders absent
 * beforehand are archived. libarchive streams the ZIP through write_to_sink into an exclusively
 * created temporary file, which is synced, closed and then renamed over the final name; a guard
 * removes the temporary on any exception before that rename.
 */
#include "brisvane_bench/portable/portable_cli.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>

#include "brisvane_bench/cli/cli.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/platform.h"
#include "brisvane_bench/portable/portable_bundle.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// Printed, with status 2, whenever the first argument is missing or is not "run".
constexpr const char* kUsage =
    "usage: brisvane-portable run\n"
    "  Checks the bundle's llama.cpp files and models against their SHA-256 values, runs the\n"
    "  standard-ai-v0.1 methodology and packs the new run directories into\n"
    "  results/result-bundle-<UTC time>.zip.";

// One line: |text| then |value|.
void say(std::FILE* stream, std::string_view text, std::string_view value = {}) {
  // An empty view may hold a null pointer, which fwrite must never get.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  if (!value.empty()) std::fwrite(value.data(), 1, value.size(), stream);
  std::fputc('\n', stream);
  // Flushing after every line keeps lines on standard output and standard error in the order they
  // were written when both streams go to one terminal or log.
  std::fflush(stream);
}

// The folders results/ holds now: real folders only, a link is not a run.
// Throws std::filesystem::filesystem_error when results/ cannot be read.
std::set<std::string> result_folders(const fs::path& results) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(results)) {
    // symlink_status looks at the entry itself, so a link pointing at a folder is not counted.
    if (fs::is_directory(entry.symlink_status())) {
      names.insert(platform::path_to_utf8(entry.path().filename()));
    }
  }
  return names;
}

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

// Where libarchive's output goes: our own file, so that the name is
// created exclusively and paths cross into the system as the platform
// layer spells them on every OS.
struct Sink {
  platform::File file;
  // The message of the exception write_all threw, so archive_failure can report that rather than
  // libarchive's generic write error.
  std::string error;
};

// libarchive's write callback must return the byte count or -1; exceptions are caught here so none
// crosses into the C library.
la_ssize_t write_to_sink(struct archive* a, void* data, const void* buffer, size_t size) {
  auto* sink = static_cast<Sink*>(data);
  try {
    sink->file.write_all(std::string_view(static_cast<const char*>(buffer), size));
    return static_cast<la_ssize_t>(size);
  } catch (const std::exception& e) {
    sink->error = e.what();
    archive_set_error(a, EIO, "%s", e.what());
    return -1;
  }
}

[[noreturn]] void archive_failure(struct archive* a, const Sink& sink, const fs::path& path) {
  // A stored sink error means the file write failed, and that message is more specific than
  // libarchive's own.
  if (!sink.error.empty()) throw std::runtime_error(sink.error);
  const char* reason = archive_error_string(a);
  throw std::runtime_error("cannot write " + platform::path_to_utf8(path) + ": " +
                           (reason != nullptr ? reason : "archive error"));
}

void add_file(struct archive* a, const Sink& sink, const fs::path& root, const std::string& name,
              std::time_t mtime, const fs::path& archive_path) {
  // Opened in the no-follow read mode; the size for the header is taken before any data is read.
  platform::File file = platform::open_file(root / platform::path_from_utf8(name), platform::OpenMode::kReadNoFollow);
  const auto size = fs::file_size(file.path());
  EntryPtr entry(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  // Every entry carries the one time derived from |now|, not each file's own modification time.
  archive_entry_set_mtime(entry.get(), mtime, 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) archive_failure(a, sink, archive_path);
  // 1 MiB read buffer, allocated on the heap.
  constexpr size_t kPiece = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  uintmax_t written = 0;
  while (size_t n = file.read(buffer.get(), kPiece)) {
    // The header promised |size| bytes; a file that grew meanwhile is cut
    // there rather than corrupting the entry.
    n = static_cast<size_t>(std::min<uintmax_t>(n, size - written));
    if (n == 0) break;
    if (archive_write_data(a, buffer.get(), n) < 0) archive_failure(a, sink, archive_path);
    written += n;
  }
  // A file that shrank ends the reads early: for a header of 2,500,000 bytes and a file now
  // holding 2,000,000, written stops at 2,000,000 and the entry would be short, so this throws.
  if (written != size) {
    throw std::runtime_error("cannot archive " + name + ": it changed while it was read");
  }
}

}  // namespace

// Two parents up from the executable, for example /b/program/brisvane-portable gives /b.
fs::path bundle_root_of(const fs::path& executable) { return executable.parent_path().parent_path(); }

PortableEnv default_portable_env(const fs::path& bundle_root) {
  PortableEnv env;
  env.bundle_root = bundle_root;
  // Runs cli_main in this process after changing PATH and the working folder for the whole
  // process, and never restores either; an unset or empty PATH leaves llama/ alone with no
  // trailing separator.
  env.command_line = [bundle_root](const std::vector<std::string>& args) {
    std::string search_path = platform::path_to_utf8(bundle_root / "llama");
    if (auto inherited = platform::environment_variable("PATH"); inherited && !inherited->empty()) {
      search_path += platform::search_path_separator() + *inherited;
    }
    platform::set_environment_variable("PATH", search_path);
    fs::current_path(bundle_root);
    return cli_main(args);
  };
  env.now = [] { return std::chrono::system_clock::now(); };
  return env;
}

fs::path write_result_archive(const fs::path& root, const std::vector<std::string>& run_dirs, SystemTime now) {
  const fs::path archive_path = root / "results" / ("result-bundle-" + compact_stamp(now) + ".zip");
  fs::path temporary = archive_path;
  // The process id keeps temporaries of concurrent processes apart, and the exclusive create below
  // fails rather than reuse an existing file.
  temporary += ".partial-" + std::to_string(platform::process_id());
  std::error_code ignored;
  fs::remove(temporary, ignored);  // left by an earlier process of the same id

  Sink sink;
  sink.file = platform::open_file(temporary, platform::OpenMode::kCreateExclusive);
  // Declared after sink and temporary, so it is destroyed before them and its references stay
  // valid; it removes the temporary unless keep was set after the rename.
  struct RemoveUnlessKept {
    Sink& sink;
    const fs::path& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (keep) return;
      sink.file = platform::File();  // closed first: Windows keeps an open file
      std::error_code ec;
      fs::remove(path, ec);
    }
  } cleanup{sink, temporary};

  // Declared after cleanup, so the archive is freed before the guard closes and removes the file.
  ArchivePtr a(archive_write_new(), &archive_write_free);
  if (!a) throw std::runtime_error("cannot write " + platform::path_to_utf8(archive_path) + ": out of memory");
  // hdrcharset=UTF-8 stores entry names as UTF-8; open2 passes the sink as client data with no
  // open or close callbacks.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, write_to_sink, nullptr, nullptr) != ARCHIVE_OK) {
    archive_failure(a.get(), sink, archive_path);
  }
  const std::time_t mtime = std::chrono::system_clock::to_time_t(now);
  std::vector<std::string> names;
  for (const std::string& dir : run_dirs) {
    // The returned paths are relative to root, so archive names start with "results/<dir>/".
    std::vector<std::string> files = regular_files_below(root, "results/" + dir);
    names.insert(names.end(), files.begin(), files.end());
  }
  // Sorting the combined list gives path order across all run folders, not folder by folder.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) add_file(a.get(), sink, root, name, mtime, archive_path);
  // Closing writes the ZIP's trailing directory through write_to_sink, so it can fail like any
  // other write.
  if (archive_write_close(a.get()) != ARCHIVE_OK) archive_failure(a.get(), sink, archive_path);
  // Synced before the rename so the archive's contents reach the disk before it takes the final
  // name.
  sink.file.sync();
  sink.file.close();
  platform::replace_file(temporary, archive_path);
  // Set only after replace_file returns, so a failed rename still removes the temporary.
  cleanup.keep = true;
  return archive_path;
}

int portable_main(const std::vector<std::string>& args, const PortableEnv& env) {
  // Only the first argument is checked; any further arguments are ignored.
  if (args.empty() || args[0] != "run") {
    say(env.err, kUsage);
    return 2;
  }
  const fs::path& root = env.bundle_root;
  try {
    std::vector<std::string> failures = verify_bundle(root);
    if (!failures.empty()) {
      for (const std::string& f : failures) say(env.err, "FAIL bundle integrity: ", f);
      return 2;
    }
    say(env.out, "PASS bundle integrity (all llama files match SHA-256 manifest)");

    bool models_ok = true;
    // Every check is printed before the status-2 return, so all failing models are reported at
    // once; for MANIFEST_INVALID the status itself is printed.
    for (const ModelCheck& check : verify_models(root)) {
      if (check.status == MODEL_PASS) {
        say(env.out, "PASS model SHA-256: ", check.filename);
        continue;
      }
      models_ok = false;
      if (check.status == MODEL_ABSENT) {
        say(env.err, "FAIL model absent: ", check.filename);
      } else if (check.status == MODEL_HASH_MISMATCH) {
        say(env.err, "FAIL model hash mismatch: ", check.filename);
      } else {
        say(env.err, "FAIL model hash manifest: ", check.status);
      }
    }
    if (!models_ok) return 2;

    const fs::path results = root / "results";
    // Throws if results/ is missing or unreadable, which gives status 1 after the checks but
    // before the run.
    const std::set<std::string> before = result_folders(results);
    const int status =
        env.command_line({"--project-root", platform::path_to_utf8(root), "run", PORTABLE_METHODOLOGY});

    std::vector<std::string> created;
    for (const std::string& name : result_folders(results)) {
      // A folder that existed before the run is never archived, even if the run wrote into it.
      if (!before.count(name)) created.push_back(name);
    }
    // Without a new folder the run's own status is still returned.
    if (created.empty()) {
      say(env.err, "No benchmark result directory was produced; no archive created.");
    } else {
      fs::path archive = write_result_archive(root, created, env.now());
      say(env.out, "result archive: ", platform::path_to_utf8(archive));
    }
    return status;
  } catch (const std::exception& e) {
    // Pending standard output is flushed first so the error line appears after it.
    std::fflush(env.out);
    say(env.err, "brisvane-portable: error: ", e.what());
    return 1;
  }
}

}  // namespace brisvane
