/*
 * Writes files so that a target is either untouched or fully replaced, reads whole files, and
 * hashes data and files with SHA-256 through OpenSSL's EVP interface. Each writer first puts the
 * bytes into a randomly named temporary sibling, flushes and closes it, then either moves it to a
 * new name or replaces the target, removing the temporary on any failure. Path helpers resolve
 * where a write would land through symbolic links and test containment, so callers can check a
 * destination before writing to it.
 */
#include "brisvane_bench/core/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include <openssl/evp.h>

#include "brisvane_bench/core/platform.h"

namespace brisvane {
namespace {

using platform::File;
using platform::OpenMode;

// The name is the target plus ".<pid>.<8 hex digits>.tmp", e.g. "out.json.4242.0000abcd.tmp". Only
// the low 32 bits of the random draw are used. The process id keeps names from different processes
// apart, and the per-thread generator keeps names from threads of one process apart.
fs::path temporary_sibling(const fs::path& path) {
  // Seeded once per thread from std::random_device, so threads never share generator state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%lu.%08llx.tmp", platform::process_id(),
                static_cast<unsigned long long>(rng() & 0xffffffffULL));
  fs::path tmp = path;
  tmp += suffix;
  return tmp;
}

// Used only on cleanup paths that rethrow the original exception, so a failed removal must not
// replace it.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Writes |bytes| to a new temporary sibling of |path|, flushed to stable
// storage, and returns its name. |exact_mode|, when given, is set whatever
// the umask took away.
fs::path write_temporary(const fs::path& path, std::string_view bytes, unsigned mode,
                         bool exact_mode) {
  fs::path tmp = temporary_sibling(path);
  File file = platform::open_file(tmp, OpenMode::kCreateExclusive, mode);
  try {
    file.write_all(bytes);
    // The mode is set after the bytes are written. replace_with asks for this, write_exclusive
    // does not, so its 0644 may be narrowed by the umask.
    if (exact_mode) file.set_posix_mode(mode);
    // Flushed before the caller moves the file into place, so the name never points at data that
    // is still only in memory.
    file.sync();
    file.close();
  } catch (...) {
    file = File();  // closed first: Windows cannot remove an open file
    remove_quietly(tmp);
    throw;
  }
  return tmp;
}

// The target is only touched by replace_file. If that step throws, the temporary is removed and
// the old target stays as it was.
void replace_with(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path tmp = write_temporary(path, bytes, mode, /*exact_mode=*/true);
  try {
    platform::replace_file(tmp, path);
  } catch (...) {
    remove_quietly(tmp);
    throw;
  }
}

// Carries EEXIST as its error number, so already_exists() is true for callers that test it.
[[noreturn]] void refuse_existing(const fs::path& path) {
  throw FileError("refusing to overwrite " + platform::path_to_utf8(path) + ": " + std::strerror(EEXIST), EEXIST);
}

}  // namespace

bool FileError::already_exists() const { return error_number_ == EEXIST; }

void write_exclusive(const fs::path& path, std::string_view bytes) {
  // Refuse early so an existing file never costs a temporary write.
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as existing. If the
  // status cannot be read, it reports no file and the write goes ahead.
  if (fs::exists(fs::symlink_status(path, ec))) refuse_existing(path);
  fs::path tmp = write_temporary(path, bytes, 0644, /*exact_mode=*/false);
  try {
    // Any failure here also removes the temporary, so a refused move leaves no stray file beside
    // the target.
    platform::move_to_new_name(tmp, path);
  } catch (...) {
    remove_quietly(tmp);
    throw;
  }
}

void write_atomic(const fs::path& path, std::string_view bytes) { replace_with(path, bytes, 0644); }

void write_private(const fs::path& path, std::string_view bytes) { replace_with(path, bytes, 0600); }

// Reads in 64 KiB chunks until read returns 0, growing the string as it goes.
std::string read_file(const fs::path& path) {
  File file = platform::open_file(path, OpenMode::kRead);
  std::string out;
  char buf[65536];
  while (size_t n = file.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

// ctx_ holds an EVP_MD_CTX as void* and is cast back on every use. Construction throws if the
// context cannot be allocated or SHA-256 cannot be initialised.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

// Finalises the context, so the hash cannot take more data afterwards. Each digest byte becomes
// two hex digits, high nibble first: 0xA7 becomes "a7", and the 32 bytes of SHA-256 give 64
// characters.
std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

namespace {

// The 1 MiB buffer lives on the heap, not the stack. size counts the bytes actually read, so it
// matches the data that was hashed. |mode| alone decides whether a final symbolic link is
// followed.
FileDigest hash_pieces(const fs::path& path, OpenMode mode) {
  File file = platform::open_file(path, mode);
  file.hint_sequential();
  constexpr size_t kPiece = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  Sha256 h;
  FileDigest out;
  while (size_t n = file.read(buf.get(), kPiece)) {
    h.update(buf.get(), n);
    out.size += static_cast<uint64_t>(n);
  }
  out.sha256 = h.hex_digest();
  return out;
}

}  // namespace

FileDigest sha256_file(const fs::path& path) { return hash_pieces(path, OpenMode::kRead); }

FileDigest sha256_file_no_follow(const fs::path& path) {
  return hash_pieces(path, OpenMode::kReadNoFollow);
}

// On error fs::absolute leaves p empty, and the loop and weakly_canonical then work on that empty
// path.
fs::path resolved_write_path(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec).lexically_normal();
  // A bounded walk, like the kernel's: a link loop ends as "not resolved".
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative target is taken against the link's own directory: a link /a/b pointing to ../c
    // gives /a/../c, which normalises to /c.
    p = (target.is_absolute() ? target : p.parent_path() / target).lexically_normal();
  }
  fs::path out = fs::weakly_canonical(p, ec);
  // weakly_canonical also resolves links in the parent directories. If it fails, the lexically
  // resolved p is returned.
  return ec ? p : out;
}

// Purely lexical. /data/x against /data gives "x" and /data against itself gives ".", both inside.
// /other against /data gives "../other", which is outside. An empty result, when no relative path
// exists, counts as outside.
bool path_is_within(const fs::path& path, const fs::path& dir) {
  const fs::path rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace brisvane
