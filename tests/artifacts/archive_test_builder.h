// Builds tar.gz and zip archives in memory for the extraction and store
// tests, including members a careful archiver would never write.
#ifndef BRISVANE_TESTS_ARTIFACTS_ARCHIVE_TEST_BUILDER_H_
#define BRISVANE_TESTS_ARTIFACTS_ARCHIVE_TEST_BUILDER_H_

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisvane::testing {

// mode is applied as the entry's permission bits. content is written only for kFile, and target
// only for kSymlink and kHardlink.
struct Member {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo, kCharDevice };
  std::string name;
  Kind kind = kFile;
  std::string content;  // file bytes
  int mode = 0644;
  std::string target;   // symlink or hard-link target
};

inline Member file(std::string name, std::string content, int mode = 0644) {
  return Member{std::move(name), Member::kFile, std::move(content), mode, ""};
}
// Directories default to 0755 and symlinks to 0777. Hard links take 0644.
inline Member dir(std::string name) { return Member{std::move(name), Member::kDir, "", 0755, ""}; }
inline Member symlink(std::string name, std::string target) {
  return Member{std::move(name), Member::kSymlink, "", 0777, std::move(target)};
}
inline Member hardlink(std::string name, std::string target) {
  return Member{std::move(name), Member::kHardlink, "", 0644, std::move(target)};
}

namespace archive_builder_detail {

// libarchive's write callback: each block is appended to the std::string passed as client data,
// and returning n reports every byte as written.
inline la_ssize_t append(struct archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

// ARCHIVE_OK and ARCHIVE_WARN pass. Only the lower codes, FAILED and FATAL, throw, and the message
// comes from libarchive.
inline void check(struct archive* a, int rc) {
  if (rc < ARCHIVE_WARN) throw std::runtime_error(std::string("archive writer: ") + archive_error_string(a));
}

// Tar members use the restricted pax format, optionally gzip-filtered, and zip is never filtered.
// Setting bytes_in_last_block to 1 stops libarchive from padding the final block, so the output
// ends right after the archive data.
inline std::string write(const std::vector<Member>& members, bool zip, bool gzip) {
  std::string out;
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  check(a, archive_write_open(a, &out, nullptr, append, nullptr));
  for (const Member& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(m.mode));
    // Size 0 is the default so that links, directories and special files carry no data. Only kFile
    // overrides it.
    archive_entry_set_size(e, 0);
    switch (m.kind) {
      case Member::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case Member::kDir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Member::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.target.c_str());
        break;
      case Member::kHardlink:
        // A hard link is a regular-file entry with a hardlink target, and libarchive writes it as
        // a link entry with no body.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.target.c_str());
        break;
      case Member::kFifo: archive_entry_set_filetype(e, AE_IFIFO); break;
      case Member::kCharDevice: archive_entry_set_filetype(e, AE_IFCHR); break;
    }
    check(a, archive_write_header(a, e));
    // Empty files get a header only.
    if (m.kind == Member::kFile && !m.content.empty()) {
      archive_write_data(a, m.content.data(), m.content.size());
    }
    archive_entry_free(e);
  }
  check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

// A 512-byte ustar header; lets a test declare a size it never supplies.
inline std::string ustar_header(const std::string& name, uint64_t size) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), name.size());
  std::snprintf(&h[100], 8, "%07o", 0644);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
  h[135] = ' ';  // keeps the field width; snprintf wrote a NUL there
  std::snprintf(&h[136], 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(&h[257], "ustar\0" "00", 8);
  // Per ustar, the checksum is summed with its own 8 bytes counted as spaces.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits, then the NUL from snprintf at offset 154 and a space at 155.
  std::snprintf(&h[148], 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

}  // namespace archive_builder_detail

inline std::string make_tar_gz(const std::vector<Member>& members) {
  return archive_builder_detail::write(members, false, true);
}
inline std::string make_plain_tar(const std::vector<Member>& members) {
  return archive_builder_detail::write(members, false, false);
}
inline std::string make_zip(const std::vector<Member>& members) {
  return archive_builder_detail::write(members, true, false);
}

// |bytes| compressed as one gzip stream.
inline std::string gzip_bytes(const std::string& bytes) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_builder_detail::check(a, archive_write_open(a, &out, nullptr, archive_builder_detail::append, nullptr));
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
  archive_builder_detail::check(a, archive_write_header(a, e));
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(e);
  archive_builder_detail::check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

// A gzip-compressed tar whose only header declares |size| bytes for |name|
// and whose content is missing.
inline std::string tar_gz_declaring(const std::string& name, uint64_t size) {
  // Used to test that the size cap is applied before any content is read.
  return gzip_bytes(archive_builder_detail::ustar_header(name, size));
}

}  // namespace brisvane::testing

#endif  // BRISVANE_TESTS_ARTIFACTS_ARCHIVE_TEST_BUILDER_H_
