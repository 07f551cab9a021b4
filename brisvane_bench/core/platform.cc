/*
 * Holds the parts of the platform layer that behave the same on every host: File's move
 * operations, path and text conversions between UTF-8, UTF-16 and std::filesystem::path, epoch
 * seconds to a UTC calendar date, Windows error codes to errno values, and the choice of a Windows
 * home directory from environment variables. Apart from the destructor's close_quietly, which each
 * system's file supplies, nothing here calls the system, so all of it runs the same under tests on
 * any host. The move operations leave kClosed behind, so each handle is closed once.
 */
#include "brisvane_bench/core/platform.h"

#include <cerrno>

namespace brisvane::platform {

// The parts of File that do not touch the system; reading, writing and
// closing are in each system's own file.
File::~File() { close_quietly(); }

// Takes over the handle and leaves |other| with kClosed, so its destructor closes nothing.
File::File(File&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = kClosed;
}

File& File::operator=(File&& other) noexcept {
  // The self check matters: without it close_quietly would close the handle that is then copied
  // back into this object.
  if (this != &other) {
    close_quietly();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = kClosed;
  }
  return *this;
}

bool File::is_open() const { return handle_ != kClosed; }

std::string path_to_utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string generic_path_to_utf8(const fs::path& path) {
  std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(std::string_view utf8) {
  // The char8_t string tells the path constructor that the bytes are UTF-8, so on Windows they are
  // decoded as UTF-8 rather than in the code page.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte sets the sequence length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // continuation byte, or 0xF8 and above, gives 0, which is always invalid.
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    bool valid = length > 0 && i + static_cast<size_t>(length) <= utf8.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The smallest value each length may encode catches overlongs: C0 80 decodes to 0, below 0x80,
    // and is refused. Length 0 never indexes the table because valid is already false.
    if (valid && (cp < kSmallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) valid = false;
    if (!valid) {
      out += static_cast<char16_t>(kReplacement);
      // Only the bad lead byte is consumed, so the following bytes are examined afresh: a
      // truncated E2 82 at the end gives two U+FFFD, one per byte.
      ++i;
      continue;
    }
    // Values past U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D
    // (high ten bits 0x3D) and 0xDE00 (low ten bits 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += static_cast<size_t>(length);
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    // A high surrogate combines only with a low one right after it; the pair D83D DE00 becomes
    // U+1F600 and both units are consumed.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

UtcTime utc_time(std::int64_t seconds_since_epoch) {
  constexpr std::int64_t kDay = 86400;
  // Division truncates toward zero, so a negative remainder is moved into 0..86399 and the day
  // lowered by one: -1 gives day -1 at 86399, which is 23:59:59 on 1969-12-31.
  std::int64_t days = seconds_since_epoch / kDay;
  std::int64_t rest = seconds_since_epoch % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  // Days to a proleptic Gregorian date, counting in 400-year eras that
  // start on 1 March so the leap day falls at the end of a year.
  const std::int64_t z = days + 719468;
  // Floor division for negative day counts; adding 719468 makes z 0 fall on 0000-03-01. Traced for
  // second 0: z 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year 306,
  // month_from_march 10, so month 1, day 1, year 369 + 1600 + 1 = 1970.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  UtcTime t;
  t.day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  t.month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  t.year = year_of_era + era * 400 + (t.month <= 2 ? 1 : 0);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

int errno_from_windows_error(unsigned long code) {
  // Windows system error codes (winerror.h), spelled as numbers so this
  // table builds and is tested on every host. The choices follow the C
  // runtime's own mapping where it has one.
  struct Row {
    unsigned long code;
    int error;
  };
  static constexpr Row kRows[] = {
      {2, ENOENT},         // ERROR_FILE_NOT_FOUND
      {3, ENOENT},         // ERROR_PATH_NOT_FOUND
      {4, EMFILE},         // ERROR_TOO_MANY_OPEN_FILES
      {5, EACCES},         // ERROR_ACCESS_DENIED
      {6, EBADF},          // ERROR_INVALID_HANDLE
      {8, ENOMEM},         // ERROR_NOT_ENOUGH_MEMORY
      {14, ENOMEM},        // ERROR_OUTOFMEMORY
      {15, ENOENT},        // ERROR_INVALID_DRIVE
      {17, EXDEV},         // ERROR_NOT_SAME_DEVICE
      {19, EROFS},         // ERROR_WRITE_PROTECT
      {32, EACCES},        // ERROR_SHARING_VIOLATION
      {33, EACCES},        // ERROR_LOCK_VIOLATION
      {39, ENOSPC},        // ERROR_HANDLE_DISK_FULL
      {50, ENOTSUP},       // ERROR_NOT_SUPPORTED
      {80, EEXIST},        // ERROR_FILE_EXISTS
      {87, EINVAL},        // ERROR_INVALID_PARAMETER
      {112, ENOSPC},       // ERROR_DISK_FULL
      {123, EINVAL},       // ERROR_INVALID_NAME
      {145, ENOTEMPTY},    // ERROR_DIR_NOT_EMPTY
      {183, EEXIST},       // ERROR_ALREADY_EXISTS
      {206, ENAMETOOLONG},  // ERROR_FILENAME_EXCED_RANGE
      {267, ENOTDIR},      // ERROR_DIRECTORY
      {1921, ELOOP},       // ERROR_CANT_RESOLVE_FILENAME
  };
  // A linear scan of the fixed table; any code not listed gives EIO.
  for (const Row& row : kRows) {
    if (row.code == code) return row.error;
  }
  return EIO;
}

std::string windows_home_from_environment(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto value = [&](const char* name) {
    std::optional<std::string> v = lookup(name);
    return v ? *v : std::string();
  };
  // An empty USERPROFILE falls through; HOMEDRIVE and HOMEPATH are used only together and joined
  // with no separator, so "C:" and "\Users\name" give "C:\Users\name".
  if (std::string profile = value("USERPROFILE"); !profile.empty()) return profile;
  std::string drive = value("HOMEDRIVE"), path = value("HOMEPATH");
  if (!drive.empty() && !path.empty()) return drive + path;
  return "";
}

}  // namespace brisvane::platform
