/*
 * Builds archives in memory for tests, in two ways. WriteTestArchive drives libarchive, whose
 * output reaches a string through the Append callback, and Check turns its errors into exceptions.
 * WriteHandCpio lays out cpio headers byte by byte without libarchive, which gives control over
 * the byte order and the mode field.
 */
#include "archives/test_archive_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kx::archives::testing {

// The standard antivirus test string. The doubled backslash is one byte, so the text is 68 bytes
// and a NUL.
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

namespace {

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Returning the full length tells libarchive that the whole block was taken; `data` is the string
// given to archive_write_open.
la_ssize_t Append(archive*, void* data, const void* buffer, size_t length) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// libarchive's codes fall as they get worse, so warnings pass and ARCHIVE_FAILED and ARCHIVE_FATAL
// throw.
void Check(archive* a, int r, std::string_view what) {
  if (r < ARCHIVE_WARN) {
    const char* text = archive_error_string(a);
    throw std::runtime_error("test archive: " + std::string(what) + ": " + (text ? text : "?"));
  }
}

}  // namespace

std::string WriteTestArchive(std::string_view format, std::string_view filter,
                             const std::vector<TestEntry>& entries,
                             const TestArchiveOptions& options) {
  std::unique_ptr<archive, WriterFree> holder(archive_write_new());
  archive* a = holder.get();
  // Format, filter, options and passphrase must all be set before archive_write_open, and the
  // format before the options that apply to it.
  Check(a, archive_write_set_format_by_name(a, std::string(format).c_str()), format);
  if (!filter.empty()) {
    Check(a, archive_write_add_filter_by_name(a, std::string(filter).c_str()), filter);
  }
  if (!options.options.empty()) {
    Check(a, archive_write_set_options(a, options.options.c_str()), options.options);
  }
  if (!options.passphrase.empty()) {
    Check(a, archive_write_set_passphrase(a, options.passphrase.c_str()), "passphrase");
  }
  // No padding of the last block: the bytes end where the data does.
  archive_write_set_bytes_in_last_block(a, 1);
  std::string out;
  Check(a, archive_write_open(a, &out, nullptr, Append, nullptr), "open");
  for (const TestEntry& e : entries) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    // A fixed time keeps the clock out of the archive's bytes.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.type) {
      case TestEntry::Type::kFile:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The size goes into the header, so it must match what is written below. A nonzero `zeros`
        // takes the place of `data` in both spots.
        archive_entry_set_size(entry.get(),
                               static_cast<la_int64_t>(e.zeros ? e.zeros : e.data.size()));
        break;
      case TestEntry::Type::kDirectory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        archive_entry_set_size(entry.get(), 0);
        break;
      case TestEntry::Type::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        // For a symlink `data` is the target, kept in the header; no body follows.
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        archive_entry_set_size(entry.get(), 0);
        break;
    }
    Check(a, archive_write_header(a, entry.get()), e.name);
    if (e.type != TestEntry::Type::kFile) continue;
    if (e.zeros) {
      // Written in pieces of 1 MiB so that a huge entry needs little memory here: 2.5 MiB goes out
      // as 1, 1 and 0.5.
      const std::string zeros(1 << 20, '\0');
      for (uint64_t left = e.zeros; left > 0;) {
        const size_t piece = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
        // ARCHIVE_FATAL is passed in place of the real result so that Check throws on any negative
        // one, a warning included.
        if (archive_write_data(a, zeros.data(), piece) < 0) Check(a, ARCHIVE_FATAL, e.name);
        left -= piece;
      }
    } else if (!e.data.empty() && archive_write_data(a, e.data.data(), e.data.size()) < 0) {
      Check(a, ARCHIVE_FATAL, e.name);
    }
  }
  // Closing writes the format's ending and flushes the filters into `out`, so it must come before
  // the return.
  Check(a, archive_write_close(a), "close");
  return out;
}

// Uses only the name and data of an entry, whatever its type, and gives every entry the same
// `mode`.
std::string WriteHandCpio(HandCpio form, const std::vector<TestEntry>& entries, uint32_t mode) {
  std::string out;
  const auto pad_to = [&](size_t multiple) {
    while (out.size() % multiple != 0) out.push_back('\0');
  };
  // Writes the low 16 bits in the form's byte order: the magic 070707 is 0x71c7, so c7 71 in
  // little-endian and 71 c7 in big-endian.
  const auto word = [&](uint32_t value) {
    const char low = static_cast<char>(value & 0xff);
    const char high = static_cast<char>((value >> 8) & 0xff);
    if (form == HandCpio::kBinaryBigEndian) {
      out += high;
      out += low;
    } else {
      out += low;
      out += high;
    }
  };
  const auto member = [&](const std::string& name, const std::string& data, uint32_t member_mode,
                          uint32_t ino) {
    // The name size counts the NUL: 6 for "a.txt".
    const uint32_t name_size = static_cast<uint32_t>(name.size() + 1);
    const uint32_t size = static_cast<uint32_t>(data.size());
    if (form == HandCpio::kNewc) {
      // 6 characters of magic, 13 fields of 8 hex digits and snprintf's NUL make 111; the NUL is
      // not appended.
      char header[111];
      std::snprintf(header, sizeof header,
                    "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino, member_mode,
                    0u, 0u, 1u, 1700000000u, size, 0u, 0u, 0u, 0u, name_size, 0u);
      out += header;
      out += name;
      out += '\0';
      // Padding is counted from the start of `out`, which works because each member begins on a
      // padded boundary.
      pad_to(4);
      out += data;
      pad_to(4);
      return;
    }
    // Magic, dev, ino, mode, uid, gid, nlink, rdev, mtime (two words, the
    // high one first), name size, file size (likewise).
    for (const uint32_t value :
         {0070707u, 0u, ino, member_mode & 0xffff, 0u, 0u, 1u, 0u, 1700000000u >> 16,
          1700000000u & 0xffff, name_size, size >> 16, size & 0xffff}) {
      // A 32-bit value takes two words, high first in either byte order: the time 1700000000 is
      // 0x6553, then 0xf100.
      word(value);
    }
    out += name;
    out += '\0';
    pad_to(2);
    out += data;
    pad_to(2);
  };
  uint32_t ino = 1;
  for (const TestEntry& e : entries) member(e.name, e.data, mode, ino++);
  // The entry of this name marks the end of a cpio archive.
  member("TRAILER!!!", "", 0, 0);
  return out;
}

}  // namespace kx::archives::testing
