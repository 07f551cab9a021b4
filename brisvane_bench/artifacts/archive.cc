/*
 * Unpacks tar.gz and zip runtime archives into a directory, or only lists what they would unpack,
 * and hashes directory trees into a content manifest with a digest. Member names are checked as
 * stored: tar extended headers are scanned separately for names cut by a NUL, and a zip's central
 * directory is read by hand because libarchive rewrites names. The Extractor registers every
 * member in a MemberRegistry before writing, creates files exclusively, and creates tar links only
 * after resolving them against written files. extract_verified extracts into a staging directory,
 * compares the digest of what landed with the expected one, and renames it into place.
 */
#include "brisvane_bench/artifacts/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "brisvane_bench/artifacts/catalogue.h"
#include "brisvane_bench/artifacts/errors.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/text.h"
#include "brisvane_bench/core/platform.h"

namespace brisvane::artifacts {
namespace {

// This is the read size handed to libarchive and the size of each copy buffer: 1 MiB.
constexpr size_t kPiece = 1 << 20;
// This is the longest link chain resolve_links follows before calling it cyclic.
constexpr int kMaxSymlinkHops = 16;

// Splits at every '/' and keeps empty pieces: "a//b/" gives "a", "", "b", "", and an empty path
// gives one empty piece. normalize_member_name drops the empty ones.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Sorting first makes the digest independent of listing order; the lines are then hashed joined by
// newlines, with no trailing newline.
std::string digest_of_lines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  Sha256 h;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) h.update("\n");
    h.update(lines[i]);
  }
  return h.hex_digest();
}

// Builds one tab-separated line per file and per link, such as "F\tbin/run\t<sha256>\t1024\tx".
// With |with_mode|, a file's line ends in x or -, and an unknown mode counts as -. The portable
// digest leaves that column out.
std::string digest_with(const ContentsManifest& m, bool with_mode) {
  std::vector<std::string> lines;
  for (const auto& f : m.files) {
    std::string line = "F\t" + f.path + "\t" + f.sha256 + "\t" + std::to_string(f.size_bytes);
    if (with_mode) line += f.executable.value_or(false) ? "\tx" : "\t-";
    lines.push_back(std::move(line));
  }
  for (const auto& l : m.symlinks) lines.push_back("L\t" + l.path + "\t" + l.target);
  return digest_of_lines(std::move(lines));
}

// ---------------------------------------------------------------------------
// Reading archives with libarchive.

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// The message names only the archive's file name, plus libarchive's last error text or "unknown
// error".
[[noreturn]] void reader_failed(struct archive* a, const fs::path& path) {
  const char* why = archive_error_string(a);
  throw ArchiveReadError("Cannot read archive " + path.filename().string() + ": " + (why ? why : "unknown error"));
}

enum class Format { kTarGz, kZip };

// False only for a readable file that is not gzip; an unreadable one is left
// to the reader, whose error names the cause.
bool starts_with_gzip_magic(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  char buf[2];
  in.read(buf, 2);
  // A file shorter than two bytes compares as a shorter string, so it counts as not gzip.
  return std::string(buf, static_cast<size_t>(in.gcount())) == "\x1f\x8b";
}


// Opens |path| for |a|, giving libarchive the path in the system's own form:
// UTF-16 on Windows, where a narrow name would pass through the code page.
int open_archive_path(struct archive* a, const fs::path& path) {
#ifdef _WIN32
  return archive_read_open_filename_w(a, path.c_str(), kPiece);
#else
  return archive_read_open_filename(a, path.c_str(), kPiece);
#endif
}

ArchivePtr open_archive(const fs::path& path, Format format) {
  // libarchive reads uncompressed input whatever filters are enabled, so the
  // gzip requirement of a tar.gz is checked by its magic bytes.
  if (format == Format::kTarGz && !starts_with_gzip_magic(path)) {
    throw ArchiveReadError("Cannot read archive " + path.filename().string() + ": not gzip-compressed");
  }
  ArchivePtr a(archive_read_new());
  if (!a) throw std::bad_alloc();
  if (format == Format::kTarGz) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    // The seekable reader walks the central directory, the only place that
    // records Unix modes (and so symbolic links) reliably. It needs a file
    // it can seek in, never a pipe.
    archive_read_support_format_zip_seekable(a.get());
  }
  // An open failure becomes ArchiveReadError with libarchive's reason; the unique_ptr frees the
  // reader either way.
  if (open_archive_path(a.get(), path) != ARCHIVE_OK) reader_failed(a.get(), path);
  return a;
}

// Next header, or nullptr at the end. Warnings (such as a name that cannot
// be converted to the locale) still yield the entry.
struct archive_entry* next_entry(struct archive* a, const fs::path& path) {
  struct archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a, &entry);
  if (rc == ARCHIVE_EOF) return nullptr;
  // ARCHIVE_WARN passes, while ARCHIVE_FAILED and ARCHIVE_FATAL compare below it and throw.
  if (rc < ARCHIVE_WARN) reader_failed(a, path);
  return entry;
}

// Prefers libarchive's UTF-8 form of the name and falls back to the raw one. The result is empty
// when neither exists, and normalize_member_name then refuses it.
std::string raw_name(struct archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  return name ? name : "";
}

std::string link_target(struct archive_entry* entry) {
  const char* target = archive_entry_symlink_utf8(entry);
  if (target == nullptr) target = archive_entry_symlink(entry);
  return target ? target : "";
}

// An unset or non-positive size counts as 0, so any content in such a member exceeds its declared
// size in copy_content and is refused.
uint64_t declared_size(struct archive_entry* entry) {
  return archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
             ? static_cast<uint64_t>(archive_entry_size(entry))
             : 0;
}

// libarchive cuts a PAX "path"/"linkpath" value or a GNU long name at its
// first NUL, so "rt/a\0/../../x" would arrive as the harmless "rt/a". The
// extended records are therefore read from the decompressed stream before
// extraction, and a name with a NUL inside is refused as the stored name.
class ExtendedNameScan {
 public:
  // Runs a two-state scan over the decompressed tar stream, fed in pieces of any size. While no
  // member data is pending, it fills a 512-byte header, even across calls. After a header, it
  // skips the member's padded data and copies the first |size| bytes of extended-header members
  // into extended_.
  void feed(const char* data, size_t n) {
    while (n > 0) {
      if (pending_ == 0) {
        const size_t take = std::min(n, kBlock - header_.size());
        header_.append(data, take);
        data += take, n -= take;
        if (header_.size() == kBlock) start_member();
        continue;
      }
      // pending_ can be larger than the piece at hand, so each step takes the smaller of the two.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(pending_, n));
      if (collect_ > 0) {
        const size_t c = static_cast<size_t>(std::min<uint64_t>(collect_, take));
        extended_.append(data, c);
        collect_ -= c;
        if (collect_ == 0) check_extended();
      }
      pending_ -= take;
      data += take, n -= take;
    }
  }

 private:
  static constexpr size_t kBlock = 512;
  static constexpr uint64_t kMaxExtended = 16u << 20;

  // The type byte sits at offset 156 of the header block and the 12-byte size field at offset 124.
  // Data is padded to whole blocks, so a size of 700 leaves 1024 bytes to skip.
  void start_member() {
    const std::string header = std::move(header_);
    header_.clear();
    if (header.find_first_not_of('\0') == std::string::npos) return;  // end-of-archive block
    type_ = header[156];
    const uint64_t size = field_size(header.substr(124, 12));
    pending_ = (size + kBlock - 1) / kBlock * kBlock;
    collect_ = 0;
    extended_.clear();
    // x and g are PAX records; L and K are GNU long names and link names. Only these are
    // collected, and the 16 MiB cap keeps a large declared size from growing extended_ without
    // limit.
    if (type_ == 'x' || type_ == 'g' || type_ == 'L' || type_ == 'K') {
      if (size > kMaxExtended) throw ArchiveReadError("Cannot read archive: oversized extended header");
      collect_ = size;
      // An empty record has no data bytes to trigger the check later, so it is checked now.
      if (size == 0) check_extended();
    }
  }

  // Octal digits, or base-256 when the first byte has its high bit set.
  static uint64_t field_size(const std::string& field) {
    // Example: "00000001750 " reads its leading zeros as digits, stops at the space and gives
    // octal 1750, which is 1000. Spaces or NULs are skipped only while v is still 0.
    uint64_t v = 0;
    const bool binary = (static_cast<unsigned char>(field[0]) & 0x80) != 0;
    for (size_t i = 0; i < field.size(); ++i) {
      unsigned c = static_cast<unsigned char>(field[i]);
      if (binary) {
        if (i == 0) c &= 0x7F;
      } else if (c == ' ' || c == '\0') {
        if (v == 0) continue;
        break;
      } else if (c < '0' || c > '7') {
        break;
      }
      // The check runs before the shift, so a shift of up to 8 bits cannot overflow 64 bits.
      if (v > (uint64_t{1} << 52)) throw ArchiveReadError("Cannot read archive: member size out of range");
      v = binary ? (v << 8) | c : (v << 3) | (c - '0');
    }
    return v;
  }

  [[noreturn]] static void refuse(std::string_view name) {
    throw UnsafeArchive("Unsafe archive member name: " + quote_literal(name));
  }

  void check_extended() const {
    // GNU long names end in NUL padding. Only a NUL that remains after stripping that padding
    // marks a cut name.
    if (type_ == 'L' || type_ == 'K') {
      std::string_view name(extended_);
      while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
      if (name.find('\0') != std::string_view::npos) refuse(name);
      return;
    }
    // PAX records: "<length> <key>=<value>\n", the length counting the whole record.
    std::string_view rest(extended_);
    // Example: "15 path=rt/a/b\n" has length 15, counting its own digits, the space and the
    // newline, and gives the record "path=rt/a/b". A record that does not parse ends the scan of
    // this header without refusing the archive.
    while (!rest.empty()) {
      const size_t space = rest.find(' ');
      if (space == std::string_view::npos || space == 0 || space > 20) return;
      uint64_t length = 0;
      for (char c : rest.substr(0, space)) {
        if (c < '0' || c > '9') return;
        length = length * 10 + static_cast<uint64_t>(c - '0');
      }
      // The length must cover more than its digits and space, and must fit in what is left.
      if (length <= space + 1 || length > rest.size()) return;
      std::string_view record = rest.substr(space + 1, static_cast<size_t>(length) - space - 1);
      rest.remove_prefix(static_cast<size_t>(length));
      if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
      const size_t eq = record.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
      if ((key == "path" || key == "linkpath") && value.find('\0') != std::string_view::npos) refuse(value);
    }
  }

  std::string header_;
  uint64_t pending_ = 0;  // data bytes (with padding) of the current member
  uint64_t collect_ = 0;  // extended-record bytes still to collect
  char type_ = 0;
  std::string extended_;
};

// Reads the archive a second time with the raw format, which presents the whole decompressed
// stream as one entry, and feeds it to ExtendedNameScan. A NUL-cut name throws UnsafeArchive
// before any member is extracted.
void refuse_cut_extended_names(const fs::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) throw std::bad_alloc();
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  if (open_archive_path(a.get(), path) != ARCHIVE_OK) reader_failed(a.get(), path);
  // No entry means there is nothing to scan.
  if (next_entry(a.get(), path) == nullptr) return;
  ExtendedNameScan scan;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buffer.get(), kPiece);
    if (n < 0) reader_failed(a.get(), path);
    if (n == 0) break;
    scan.feed(buffer.get(), static_cast<size_t>(n));
  }
}

// One record of a zip's central directory, as stored.
struct ZipRecord {
  std::string name;              // raw bytes, never converted
  uint32_t external_attributes = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_offset = 0;
};

// Reads |bytes| little-endian bytes at |at|, so bytes 34 12 give 0x1234. Reading past the buffer
// is reported as a truncated directory instead of being performed.
uint64_t le(const std::string& b, size_t at, int bytes) {
  if (at + static_cast<size_t>(bytes) > b.size()) throw ArchiveReadError("Cannot read archive: truncated zip directory");
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// Any short read, including one at a bad offset, becomes the same truncated-directory error.
std::string read_at(std::ifstream& in, uint64_t offset, uint64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(size));
  if (!in) throw ArchiveReadError("Cannot read archive: truncated zip directory");
  return out;
}

// The central directory read directly: libarchive rewrites names (it turns
// backslashes into slashes, and drops UTF-8 names it cannot convert to the
// locale), but the safety rules apply to the names exactly as stored.
std::vector<ZipRecord> read_zip_directory(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  uint64_t file_size = fs::file_size(path);
  // The end record is 22 bytes plus a comment of at most 65535 bytes, so it lies in the file's
  // last 65557 bytes.
  uint64_t tail_size = std::min<uint64_t>(file_size, 65535 + 22);
  std::string tail = read_at(in, file_size - tail_size, tail_size);
  // The search runs backwards, starting no later than 22 bytes from the end, so the last candidate
  // signature wins. A tail shorter than 22 bytes has none.
  size_t eocd = tail.size() < 22 ? std::string::npos : tail.rfind(std::string("PK\x05\x06", 4), tail.size() - 22);
  if (eocd == std::string::npos) throw ArchiveReadError("Cannot read archive: no zip end-of-directory record");
  // The entry count, directory size and directory offset sit at offsets 10, 12 and 16 of the end
  // record.
  uint64_t count = le(tail, eocd + 10, 2), size = le(tail, eocd + 12, 4), offset = le(tail, eocd + 16, 4);
  // Any of these stored as all ones means the real value is in the zip64 end record, found through
  // the 20-byte locator just before the end record.
  if (count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    uint64_t locator = file_size - tail_size + eocd - 20;
    std::string loc = read_at(in, locator, 20);
    if (loc.compare(0, 4, "PK\x06\x07", 4) != 0) throw ArchiveReadError("Cannot read archive: bad zip64 locator");
    // The locator's 64-bit field at offset 8 gives the zip64 record's position. That record holds
    // the count, size and offset at 32, 40 and 48.
    std::string z = read_at(in, le(loc, 8, 8), 56);
    count = le(z, 32, 8), size = le(z, 40, 8), offset = le(z, 48, 8);
  }
  // Before reading, the directory is capped at 256 MiB and must lie inside the file.
  if (size > (256u << 20) || offset + size > file_size) throw ArchiveReadError("Cannot read archive: bad zip directory");
  std::string cd = read_at(in, offset, size);
  std::vector<ZipRecord> records;
  // Walks exactly |count| records. Each must start with the central-record signature, and le
  // throws if a record runs past the directory.
  for (size_t at = 0; records.size() < count; ) {
    if (le(cd, at, 4) != 0x02014b50) throw ArchiveReadError("Cannot read archive: bad zip directory record");
    // The fixed fields are: uncompressed size at 24; name, extra and comment lengths at 28, 30 and
    // 32; external attributes at 38; local-header offset at 42; and the name from 46.
    size_t name_len = le(cd, at + 28, 2), extra_len = le(cd, at + 30, 2), comment_len = le(cd, at + 32, 2);
    ZipRecord r;
    r.uncompressed_size = le(cd, at + 24, 4);
    r.external_attributes = static_cast<uint32_t>(le(cd, at + 38, 4));
    r.local_offset = le(cd, at + 42, 4);
    r.name = cd.substr(at + 46, name_len);
    // Zip64 extra field: the 64-bit values of the fields stored as all ones.
    for (size_t e = at + 46 + name_len; e + 4 <= at + 46 + name_len + extra_len;) {
      size_t id = le(cd, e, 2), len = le(cd, e + 2, 2), v = e + 4;
      if (id == 1) {
        // Values appear in the order uncompressed size, compressed size, local offset, each only
        // when its 32-bit field is all ones. The compressed size (field at 20) is therefore
        // skipped when present.
        if (r.uncompressed_size == 0xFFFFFFFF) r.uncompressed_size = le(cd, v, 8), v += 8;
        if (le(cd, at + 20, 4) == 0xFFFFFFFF) v += 8;
        if (r.local_offset == 0xFFFFFFFF) r.local_offset = le(cd, v, 8);
      }
      e += 4 + len;
    }
    records.push_back(std::move(r));
    at += 46 + name_len + extra_len + comment_len;
  }
  // libarchive visits entries by local-header offset, once per offset, so a
  // second record for one local header would never have its name checked:
  // such an archive is refused (after the names, so an unsafe one is named).
  std::stable_sort(records.begin(), records.end(),
                   [](const ZipRecord& a, const ZipRecord& b) { return a.local_offset < b.local_offset; });
  // After sorting, records that share an offset are neighbours. Both names are normalized first,
  // so an unsafe name is reported as such before the duplicate.
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i].local_offset != records[i - 1].local_offset) continue;
    normalize_member_name(records[i - 1].name);
    normalize_member_name(records[i].name);
    throw UnsafeArchive("Zip directory records " + quote_literal(records[i - 1].name) + " and " +
                        quote_literal(records[i].name) + " share one member");
  }
  return records;
}

// ---------------------------------------------------------------------------
// Writing members.

class Extractor {
 public:
  // With |listing|, nothing is written: each member is only checked, and its
  // content hashed into the listing, as extraction would see it.
  Extractor(struct archive* a, fs::path archive_path, fs::path destination, ContentsManifest* listing = nullptr)
      : a_(a), archive_path_(std::move(archive_path)), destination_(std::move(destination)), listing_(listing) {}

  // The directory is registered with a trailing slash and size 0, so it folds differently from a
  // file of the same name. It is created only when not listing.
  void add_directory(const std::string& name) {
    registry_.add(name + "/", 0);
    if (listing_ == nullptr) fs::create_directories(destination_ / platform::path_from_utf8(name));
  }

  // Creates the file exclusively, copies the member's content and sets
  // 0755 or 0644 from the archive's execute bits.
  // |from|, when given, is the reader positioned at the member's content
  // instead of the extractor's own.
  void add_file(const std::string& name, uint64_t declared, unsigned mode, bool tar,
                struct archive* from = nullptr);

  MemberRegistry& registry() { return registry_; }
  const fs::path& destination() const { return destination_; }
  bool written(const std::string& name) const { return files_.count(name) > 0; }
  bool listing_only() const { return listing_ != nullptr; }

 private:
  // Returns the number of bytes copied (or, with |hash|, hashed instead of
  // written to |file|).
  uint64_t copy_content(struct archive* from, platform::File* file, const std::string& name, uint64_t declared,
                        bool tar, Sha256* hash);

  struct archive* a_;
  fs::path archive_path_;
  fs::path destination_;
  // This is null when extracting; otherwise it is the manifest being filled, and nothing is
  // written.
  ContentsManifest* listing_;
  MemberRegistry registry_;
  // Holds the normalized names of regular files written or listed, which resolve_links checks
  // chains against.
  std::set<std::string> files_;
  // One 1 MiB buffer is reused for every member's content.
  std::unique_ptr<char[]> buffer_{new char[kPiece]};
};

// Throws FileError naming the path and the errno text, and keeps the errno.
[[noreturn]] void fail_file(const char* what, const fs::path& path, int err) {
  throw FileError(std::string(what) + " " + platform::path_to_utf8(path) + ": " + std::strerror(err), err);
}

void Extractor::add_file(const std::string& name, uint64_t declared, unsigned mode, bool tar,
                         struct archive* from) {
  // Registering first lets the case-fold, count and size checks refuse the member before any of
  // its bytes are read.
  registry_.add(name, declared);
  if (from == nullptr) from = a_;
  if (listing_ != nullptr) {
    Sha256 hash;
    const uint64_t size = copy_content(from, nullptr, name, declared, tar, &hash);
    // On Windows, executable stays empty, matching contents_manifest there.
    ManifestFile f{name, hash.hex_digest(), size, std::nullopt};
#ifndef _WIN32
    f.executable = (mode & 0111) != 0;
#endif
    listing_->files.push_back(std::move(f));
    files_.insert(name);
    return;
  }
  fs::path out = destination_ / platform::path_from_utf8(name);
  fs::create_directories(out.parent_path());
  // Exclusive creation fails if the path already exists, so a member never overwrites another
  // member or an existing file. The file stays 0600 until its content is complete.
  platform::File file = platform::open_file(out, platform::OpenMode::kCreateExclusive, 0600);
  copy_content(from, &file, name, declared, tar, nullptr);
  // Any execute bit in the archive mode gives 0755; otherwise the file gets 0644.
  file.set_posix_mode((mode & 0111) ? 0755 : 0644);
  file.close();
  files_.insert(name);
}

uint64_t Extractor::copy_content(struct archive* from, platform::File* file, const std::string& name,
                                  uint64_t declared, bool tar, Sha256* hash) {
  uint64_t copied = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(from, buffer_.get(), kPiece);
    if (n < 0) {
      // A read error inside a tar member becomes UnsafeArchive naming the member. Zip errors
      // report libarchive's reason against the archive.
      if (tar) throw UnsafeArchive("Unreadable member " + quote_literal(name));
      reader_failed(from, archive_path_);
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // The caps count declared sizes; content beyond them would slip past.
    if (copied > declared) {
      throw ArchiveReadError("Member " + quote_literal(name) + " holds more bytes than its header declares");
    }
    if (hash != nullptr) {
      hash->update(std::string_view(buffer_.get(), static_cast<size_t>(n)));
      continue;
    }
    file->write_all(std::string_view(buffer_.get(), static_cast<size_t>(n)));
  }
  return copied;
}

// A tar link may name only a sibling, so resolving it can never leave the
// link's own directory.
void check_link_target(const std::string& name, const std::string& target) {
  // Examples: "libfoo.so.1" passes, while "../x", "sub/x", "a\\b", "." and an empty target are
  // refused.
  if (target.empty() || target.find('/') != std::string::npos || target.find('\\') != std::string::npos ||
      target == "." || target == "..") {
    throw UnsafeArchive("Symlink " + quote_literal(name) + " -> " + quote_literal(target) +
                        " leaves its directory");
  }
}

// Follows each link through the archive's own links; every chain must end at
// a regular file that was written.
void resolve_links(const std::vector<std::pair<std::string, std::string>>& links, const Extractor& x) {
  // Maps each link's name to its target, so chains can be followed inside the archive.
  std::map<std::string, std::string> by_path(links.begin(), links.end());
  for (const auto& [name, target] : links) {
    std::string current = name;
    int hops = 0;
    // Example: a -> b and b -> lib.so end at lib.so, which must be a written file. A link a -> a
    // keeps finding itself and stops after 16 hops.
    for (auto it = by_path.find(current); it != by_path.end(); it = by_path.find(current)) {
      if (++hops > kMaxSymlinkHops) {
        throw UnsafeArchive("Symlink chain from " + quote_literal(name) + " is cyclic or too long");
      }
      // Targets are siblings, so the next name keeps the link's directory: "d/a" -> "b" continues
      // at "d/b".
      size_t slash = current.rfind('/');
      current = slash == std::string::npos ? it->second : current.substr(0, slash + 1) + it->second;
    }
    if (!x.written(current)) {
      throw UnsafeArchive("Symlink " + quote_literal(name) + " does not resolve to a regular file in the archive");
    }
  }
}

// Runs only after resolve_links, once all files are in place, so no member is written through a
// link.
void create_links(const std::vector<std::pair<std::string, std::string>>& links, const fs::path& destination) {
  for (const auto& [name, target] : links) {
    fs::path at = destination / platform::path_from_utf8(name);
    fs::create_directories(at.parent_path());
    fs::create_symlink(platform::path_from_utf8(target), at);
  }
}

// Errors are ignored, so cleanup never replaces the exception that triggered it.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Anything but these two exact strings is refused.
Format parse_format(const std::string& archive_format) {
  if (archive_format == "tar.gz") return Format::kTarGz;
  if (archive_format == "zip") return Format::kZip;
  throw UnsafeArchive("Unsupported archive format: " + archive_format);
}

void extract(const fs::path& archive, Format format, const fs::path& destination) {
  if (format == Format::kTarGz) {
    extract_tar_gz(archive, destination);
  } else {
    extract_zip(archive, destination);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string case_fold(std::string_view text) {
  // utf8proc_map allocates the folded text, which is copied out and then released with free. A
  // negative count means the input was not UTF-8.
  utf8proc_uint8_t* folded = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
  if (n < 0) throw std::invalid_argument("case_fold: not UTF-8");
  std::string out(reinterpret_cast<char*>(folded), static_cast<size_t>(n));
  std::free(folded);
  return out;
}

// Example: "./rt//bin/run" becomes "rt/bin/run". Refused are "rt/../x", "/rt", "C:x", and any name
// with a backslash, a NUL or invalid UTF-8. A ".." anywhere refuses the name, and a colon is
// refused only in the first kept part.
std::string normalize_member_name(std::string_view raw) {
  if (raw.empty() || raw.find('\\') != std::string_view::npos || raw.find('\0') != std::string_view::npos ||
      !is_valid_utf8(raw)) {
    throw UnsafeArchive("Unsafe archive member name: " + quote_literal(raw));
  }
  bool absolute = raw.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : split_path(raw)) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || (kept.empty() && part.find(':') != std::string_view::npos)) absolute = true;
    kept.push_back(part);
  }
  if (absolute) throw UnsafeArchive("Unsafe archive member path: " + quote_literal(raw));
  std::string out;
  for (std::string_view part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  // A name made only of "." and slashes, such as "./", gives an empty result; the callers handle
  // that case.
  return out;
}

void MemberRegistry::add(const std::string& name, uint64_t size) {
  // Folding before insertion makes "Run" and "run" collide, as they would on a case-insensitive
  // filesystem; exact duplicates collide too. Directories and links count toward the member cap.
  if (!folded_.insert(case_fold(name)).second) {
    throw UnsafeArchive("Archive member collides on case-insensitive filesystems: " + quote_literal(name));
  }
  // The total counts declared sizes only; content beyond them is stopped separately in
  // copy_content.
  total_bytes_ += size;
  if (folded_.size() > kArchiveMaxMembers || total_bytes_ > kArchiveMaxContentBytes) {
    throw UnsafeArchive("Archive exceeds the member-count or size cap");
  }
}

namespace {

// Extracts into |destination|, or with |listing| only lists what extraction
// would write.
void walk_tar_gz(const fs::path& archive, const fs::path& destination, ContentsManifest* listing) {
  // open_archive checks the gzip magic before the extended-name scan reads the file again.
  ArchivePtr a = open_archive(archive, Format::kTarGz);
  refuse_cut_extended_names(archive);
  Extractor x(a.get(), archive, destination, listing);
  std::vector<std::pair<std::string, std::string>> links;
  while (struct archive_entry* entry = next_entry(a.get(), archive)) {
    // Every name is normalized first, so an unsafe name is refused whatever its type.
    std::string name = normalize_member_name(raw_name(entry));
    mode_t type = archive_entry_filetype(entry);
    bool hard_link = archive_entry_hardlink(entry) != nullptr;
    // The root entry "./" normalizes to empty and is skipped. Any other member with an empty name
    // is refused.
    if (name.empty() && type == AE_IFDIR) continue;  // the archive root, "./"
    if (name.empty()) throw UnsafeArchive("Unsafe archive member path: " + quote_literal(raw_name(entry)));
    if (!hard_link && type == AE_IFDIR) {
      x.add_directory(name);
    } else if (!hard_link && type == AE_IFREG) {
      x.add_file(name, declared_size(entry), archive_entry_mode(entry), /*tar=*/true);
    } else if (!hard_link && type == AE_IFLNK) {
      std::string target = link_target(entry);
      check_link_target(name, target);
      // Links carry no content, but they still count as members and must not collide.
      x.registry().add(name, 0);
      links.emplace_back(name, std::move(target));
    } else {
      // Hard links, devices, FIFOs and any other type end the walk with UnsafeArchive.
      throw UnsafeArchive("Refusing archive member type for " + quote_literal(name) + " (hard link/device/fifo)");
    }
  }
  // Links are checked only after every file is known, since a link may point to a later member.
  resolve_links(links, x);
  if (listing != nullptr) {
    for (const auto& [name, target] : links) listing->symlinks.push_back({name, target});
  } else {
    create_links(links, destination);
  }
}

// Our reading of the directory and libarchive's walk must describe the same
// entries, or the names we check would not belong to the bytes we write.
[[noreturn]] void inconsistent_zip(const fs::path& archive) {
  throw ArchiveReadError("Cannot read archive " + archive.filename().string() + ": inconsistent zip directory");
}

void walk_zip(const fs::path& archive, const fs::path& destination, ContentsManifest* listing) {
  // The seekable reader walks entries in local-header order, and read_zip_directory sorts its
  // records the same way. records[index] therefore describes the same entry as libarchive's
  // current one.
  ArchivePtr a = open_archive(archive, Format::kZip);
  std::vector<ZipRecord> records = read_zip_directory(archive);
  Extractor x(a.get(), archive, destination, listing);
  // The directory reader yields no content for an entry whose Unix mode names
  // another kind of file (a device, a FIFO); the streaming reader ignores
  // those modes, so such content is read through it, walked in step.
  ArchivePtr side;
  size_t side_index = 0;
  size_t index = 0;
  while (struct archive_entry* entry = next_entry(a.get(), archive)) {
    if (index >= records.size()) inconsistent_zip(archive);
    const size_t position = index;
    const ZipRecord& record = records[index++];
    std::string name = normalize_member_name(record.name);
    // The Unix mode is the high 16 bits of the external attributes. 0170000 masks the file type,
    // and 0120000 is a symbolic link.
    unsigned mode = record.external_attributes >> 16;
    if ((mode & 0170000) == 0120000) {
      throw UnsafeArchive("Refusing symlink in zip archive: " + quote_literal(name));
    }
    // A size that differs between libarchive's entry and the record means the two walks are out of
    // step.
    if (declared_size(entry) != record.uncompressed_size) inconsistent_zip(archive);
    // The stored name is non-empty here, because normalize_member_name refuses an empty one.
    bool directory = record.name.back() == '/';
    if (name.empty() && directory) continue;
    if (name.empty()) throw UnsafeArchive("Unsafe archive member path: " + quote_literal(record.name));
    const unsigned kind = mode & 0170000;
    if (directory) {
      x.add_directory(name);
    } else if (kind == 0 || kind == 0100000) {
      x.add_file(name, record.uncompressed_size, mode, /*tar=*/false);
    } else {
      // The streaming reader is opened once, on first need, and only moves forward.
      if (!side) {
        side.reset(archive_read_new());
        if (!side) throw std::bad_alloc();
        archive_read_support_format_zip_streamable(side.get());
        if (open_archive_path(side.get(), archive) != ARCHIVE_OK) {
          reader_failed(side.get(), archive);
        }
      }
      struct archive_entry* same = nullptr;
      // Advances to entry |position|, the record's own index. Positions only grow, so entries for
      // earlier records are simply passed over.
      while (side_index <= position) {
        same = next_entry(side.get(), archive);
        if (same == nullptr) inconsistent_zip(archive);
        ++side_index;
      }
      // A streamed entry may not know its size, so only a known size is compared.
      if (archive_entry_size_is_set(same) && declared_size(same) != record.uncompressed_size) {
        inconsistent_zip(archive);
      }
      x.add_file(name, record.uncompressed_size, mode, /*tar=*/false, side.get());
    }
  }
  // libarchive yielding fewer entries than the directory holds also counts as inconsistent.
  if (index != records.size()) inconsistent_zip(archive);
}

}  // namespace

void extract_tar_gz(const fs::path& archive, const fs::path& destination) {
  walk_tar_gz(archive, destination, nullptr);
}

void extract_zip(const fs::path& archive, const fs::path& destination) { walk_zip(archive, destination, nullptr); }

// Walks the archive in listing mode, so nothing is written. Files and links are then sorted by
// path components, so the manifest has one order whatever the archive's order.
ContentsManifest archive_contents_manifest(const fs::path& archive, const std::string& archive_format) {
  ContentsManifest m;
  if (parse_format(archive_format) == Format::kTarGz) {
    walk_tar_gz(archive, {}, &m);
  } else {
    walk_zip(archive, {}, &m);
  }
  std::sort(m.files.begin(), m.files.end(), [](const auto& a, const auto& b) { return path_components_less(a.path, b.path); });
  std::sort(m.symlinks.begin(), m.symlinks.end(),
            [](const auto& a, const auto& b) { return path_components_less(a.path, b.path); });
  m.digest = contents_digest_full(m);
  return m;
}

// ---------------------------------------------------------------------------

Json ContentsManifest::to_json() const {
  Json out = Json::object();
  Json file_list = Json::array();
  for (const auto& f : files) {
    Json item = Json::object();
    item["path"] = f.path;
    item["sha256"] = f.sha256;
    item["sizeBytes"] = f.size_bytes;
    // executable is written as null when unknown, as it is on Windows.
    item["executable"] = f.executable ? Json(*f.executable) : Json(nullptr);
    file_list.push_back(std::move(item));
  }
  Json link_list = Json::array();
  for (const auto& l : symlinks) link_list.push_back(Json{{"path", l.path}, {"target", l.target}});
  out["files"] = std::move(file_list);
  out["symlinks"] = std::move(link_list);
  out["digest"] = digest;
  return out;
}

std::string contents_digest_full(const ContentsManifest& manifest) { return digest_with(manifest, true); }
std::string contents_digest_portable(const ContentsManifest& manifest) { return digest_with(manifest, false); }

// Walks |directory| recursively without following links, using relative paths in generic '/' form.
// Symlinks are recorded with their raw target and regular files are hashed from disk; directories
// and other types leave no entry.
ContentsManifest contents_manifest(const fs::path& directory) {
  std::vector<std::pair<std::string, fs::path>> entries;
  for (const auto& e : fs::recursive_directory_iterator(directory)) {
    entries.emplace_back(platform::generic_path_to_utf8(e.path().lexically_relative(directory)), e.path());
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return path_components_less(a.first, b.first); });
  ContentsManifest m;
  for (const auto& [rel, path] : entries) {
    std::error_code ec;
    // A failure to examine an entry aborts with FileError instead of skipping it.
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec) fail_file("cannot examine", path, ec.value());
    if (fs::is_symlink(st)) {
      m.symlinks.push_back({rel, platform::path_to_utf8(fs::read_symlink(path))});
    } else if (fs::is_regular_file(st)) {
      FileDigest d = sha256_file(path);
      ManifestFile f{rel, d.sha256, d.size, std::nullopt};
#ifndef _WIN32
      f.executable = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
#endif
      m.files.push_back(std::move(f));
    }
  }
  m.digest = contents_digest_full(m);
  return m;
}

ContentsManifest extract_verified(const fs::path& archive, const std::string& archive_format,
                                  const fs::path& final_dir, const std::string& expected_digest, bool portable) {
  Format format = parse_format(archive_format);
  // Example: final_dir "/cache/rt" in process 4242 stages into "/cache/rt.staging-4242". That is
  // in the same parent, so the final rename stays within one directory.
  fs::path staging = final_dir;
  staging += ".staging-" + std::to_string(platform::process_id());
  // A leftover staging path from an earlier process with the same id is removed first.
  if (fs::exists(fs::symlink_status(staging))) fs::remove_all(staging);
  fs::create_directories(final_dir.parent_path());
  fs::create_directory(staging);
  try {
    extract(archive, format, staging);
    // The digest is taken from the files as written, so it covers what actually landed on disk.
    ContentsManifest manifest = contents_manifest(staging);
    // The digests are compared before anything touches final_dir, so a mismatch leaves an existing
    // final directory in place.
    if (contents_digest(manifest, portable) != expected_digest) {
      throw ContentsMismatch("Extracted runtime does not match the catalogue's pinned contents");
    }
    if (fs::exists(fs::symlink_status(final_dir))) fs::remove_all(final_dir);
    fs::rename(staging, final_dir);
    return manifest;
  } catch (...) {
    remove_quietly(staging);
    throw;
  }
}

// Re-hashes an installed directory and throws ContentsMismatch if it no longer matches the
// expected digest.
ContentsManifest verify_extracted(const fs::path& directory, const std::string& expected_digest, bool portable) {
  ContentsManifest manifest = contents_manifest(directory);
  if (contents_digest(manifest, portable) != expected_digest) {
    throw ContentsMismatch("Extracted runtime changed since it was verified");
  }
  return manifest;
}

ContentsManifest manifest_from_archive_bytes(std::string_view data, const std::string& archive_format,
                                             const fs::path& scratch) {
  // Writes the bytes to |scratch|/archive.<format>. Here, any format other than "tar.gz" is read
  // as zip.
  fs::path archive = scratch / ("archive." + archive_format);
  write_atomic(archive, data);
  fs::path out = scratch / "out";
  // |scratch|/out must be new; an existing one is refused with EEXIST instead of being reused.
  if (!fs::create_directory(out)) fail_file("refusing to reuse", out, EEXIST);
  extract(archive, archive_format == "tar.gz" ? Format::kTarGz : Format::kZip, out);
  return contents_manifest(out);
}

}  // namespace brisvane::artifacts
