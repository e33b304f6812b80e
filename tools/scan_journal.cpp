/*
 * Keeps a scan's answers in a text file and the hashes of the answered paths in memory. The
 * constructor reads the file, checks that its first line names this scan, replays the earlier
 * answers to the caller and leaves the file position at the end of the last whole line. Append
 * then adds lines from there, and Answered looks only at the set in memory. Escaped and Unescaped
 * keep tabs and line breaks in the data apart from those that divide fields and lines.
 */
#include "tools/scan_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "digests/digests.h"
#include "platform/error.h"

namespace kx::tools {
namespace {

// The backslash is escaped as well, otherwise a path holding a real backslash and "t" would come
// back from Unescaped as a tab.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Gives at least one field, empty for an empty line, so fields[0] can be read without a check.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// A write may take only part of the data or be interrupted by a signal, so this goes on from
// `done` until all is written.
bool WriteAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The two halves of the digest in the machine's byte order; they stay in memory, as the file holds
// the path itself.
std::pair<uint64_t, uint64_t> ScanJournal::Key(const std::string& path) {
  const digests::Md5Digest md5 = digests::DigestStringMD5(path);
  std::pair<uint64_t, uint64_t> key;
  std::memcpy(&key.first, md5.data(), 8);
  std::memcpy(&key.second, md5.data() + 8, 8);
  return key;
}

ScanJournal::ScanJournal(const std::string& path, const std::string& scan,
                         const std::function<void(const Lines&)>& earlier)
    : path_(path), file_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644)) {
  const auto fail = [&](const std::string& why) { throw Error("journal " + path + ": " + why); };
  if (!file_.valid()) fail(ErrnoText(errno) + ": give a file you can write");
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(ErrnoText(errno) + ": give a file you can read");
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Ends with the line break, so the comparison below cannot accept a scan whose name merely
  // begins with this one.
  const std::string header = "kxtool scan journal\t" + Escaped(scan) + "\n";
  // Only whole lines count: a run killed while it wrote its last one left
  // part of it.
  const size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  if (whole == 0) {
    // Truncating does not move the file position, which reading left at the old end; without the
    // seek the header would land behind a gap of zero bytes.
    if (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) != 0 ||
        !WriteAll(file_.get(), header)) {
      fail(ErrnoText(errno) + ": give a file you can write");
    }
    return;
  }
  if (!text.starts_with(header)) {
    const size_t end = text.find('\n');
    const std::vector<std::string_view> fields = Fields(std::string_view(text).substr(0, end));
    if (fields.size() != 2 || fields[0] != "kxtool scan journal") {
      fail("not a scan journal: give a new file, or the journal of this scan");
    }
    fail("the journal of another scan (" + Unescaped(fields[1]) +
         "): give the same request and paths, or a new file");
  }
  for (size_t start = header.size(); start < whole;) {
    const size_t end = text.find('\n', start);
    const std::vector<std::string_view> fields =
        Fields(std::string_view(text).substr(start, end - start));
    start = end + 1;
    Lines lines;
    for (size_t i = 1; i < fields.size(); ++i) {
      // Splits at the first "=", so a value may hold more of them: a=b=c gives key a and value
      // b=c.
      const size_t equals = fields[i].find('=');
      if (equals == std::string_view::npos) continue;
      lines.emplace_back(Unescaped(fields[i].substr(0, equals)),
                         Unescaped(fields[i].substr(equals + 1)));
    }
    // A path found twice is counted and handed over once, with its first answer.
    if (answered_.insert(Key(Unescaped(fields[0]))).second) {
      ++earlier_;
      earlier(lines);
    }
  }
  // Cuts off the unfinished last line, or the next answer would be joined to it. With 133 bytes
  // read and the last line break at 119, 120 bytes stay.
  if (whole < text.size() && ::ftruncate(file_.get(), static_cast<off_t>(whole)) != 0) {
    fail(ErrnoText(errno) + ": give a file you can write");
  }
  if (::lseek(file_.get(), 0, SEEK_END) < 0) fail(ErrnoText(errno));
}

bool ScanJournal::Answered(const std::string& path) const {
  // Hashed before locking, so the lock is held just for the lookup.
  const auto key = Key(path);
  std::lock_guard lock(mu_);
  return answered_.contains(key);
}

void ScanJournal::Append(const std::string& path, const Lines& lines) {
  std::string line = Escaped(path);
  for (const auto& [key, value] : lines) line += "\t" + Escaped(key) + "=" + Escaped(value);
  line += "\n";
  if (!WriteAll(file_.get(), line)) {
    throw Error("journal " + path_ + ": cannot write: " + ErrnoText(errno) +
                ": free space there, or give another file");
  }
  // Entered only after the write succeeded: when it throws, the path still counts as not answered.
  // The write is outside the lock, so Answered does not wait for the disk.
  const auto key = Key(path);
  std::lock_guard lock(mu_);
  answered_.insert(key);
}

}  // namespace kx::tools
