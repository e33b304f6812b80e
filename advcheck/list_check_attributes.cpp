/*
 * Tests a file by its name, folder, size, last change, neighbours and mode bits, without loading
 * its content. EvaluateAttributes takes these facts from file_ and its key, and the current time
 * from clock_. Text values go through MatchText, whose exception for a bad regular expression is
 * left for Evaluate to catch. The neighbour test lists the scanned file's folder itself.
 */
#include "advcheck/list_check.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "digests/ascii.h"

namespace kx::advcheck {
namespace {

std::optional<std::chrono::sys_seconds> ParseTimestamp(std::string_view text, bool* has_time) {
  // yyyy-mm-dd or yyyy-mm-dd hh:nn:ss
  if (text.size() != 10 && text.size() != 19) return std::nullopt;
  auto number = [&](size_t at, size_t length) { return ParseDecimal(text.substr(at, length)); };
  // The length check above keeps every fixed position used here and below inside the text.
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the calendar does not have, such as 2023-02-29.
  if (!date.ok()) return std::nullopt;
  std::chrono::sys_seconds at = std::chrono::sys_days(date);
  *has_time = text.size() == 19;
  // The date alone stands for midnight UTC; a time is added to it, so 12:30:05 moves it on by
  // 45005 seconds. A leap second written as 60 is refused.
  if (*has_time) {
    if (text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    const auto hour = number(11, 2);
    const auto minute = number(14, 2);
    const auto second = number(17, 2);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) {
      return std::nullopt;
    }
    at += std::chrono::hours(*hour) + std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  }
  return at;
}

}  // namespace

Verdict ListCheck::EvaluateAttributes(const Param& p) {
  const FileKey& key = file_.key();
  switch (p.kind) {
    case Kind::kFileName:
      return Test(MatchText(BaseName(file_.path()), p.value), "file name differs");
    case Kind::kFilePath:
      // The folder carries no trailing slash, so /tmp/a.exe is matched as /tmp, and a file in the
      // root as /.
      return Test(MatchText(FolderOf(file_.path()), p.value), "folder differs");
    case Kind::kFullPath:
      return Test(MatchText(file_.path(), p.value), "path differs");

    case Kind::kSizeEq:
    case Kind::kSizeNe:
    case Kind::kSizeMin:
    case Kind::kSizeMax: {
      const Relation relation = p.kind == Kind::kSizeEq    ? Relation::kEqual
                                : p.kind == Kind::kSizeNe  ? Relation::kUnequal
                                : p.kind == Kind::kSizeMin ? Relation::kAtLeast
                                                           : Relation::kAtMost;
      // Compare deduces one type for both sides, and ReadSizeValue yields a signed number, hence
      // the cast of the size.
      return Test(Compare(static_cast<int64_t>(key.size), relation, ReadSizeValue(p.value)),
                  "size is " + std::to_string(key.size));
    }

    case Kind::kAgeEq:
    case Kind::kAgeMin:
    case Kind::kAgeMax: {
      const auto wanted = ParseDecimal(p.value);
      if (!wanted) return Malformed("a number of days");
      const auto changed = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(key.mtime_ns)));
      // Counts whole days of 24 hours, rounded down: 47 hours give 1. A change one hour in the
      // future gives -1 rather than 0, so the count has to stay signed.
      const auto days = std::chrono::floor<std::chrono::days>(clock_.Now() - changed).count();
      const Relation relation = p.kind == Kind::kAgeEq    ? Relation::kEqual
                                : p.kind == Kind::kAgeMin ? Relation::kAtLeast
                                                          : Relation::kAtMost;
      return Test(Compare<int64_t>(days, relation, static_cast<int64_t>(*wanted)),
                  "age is " + std::to_string(days) + " days");
    }

    case Kind::kTimestamp: {
      bool has_time = false;
      const auto wanted = ParseTimestamp(p.value, &has_time);
      if (!wanted) return Malformed("yyyy-mm-dd or yyyy-mm-dd hh:nn:ss");
      // The value has no fractions of a second, so those of the file are cut off; otherwise a
      // change at 12:30:05.9 could not equal 12:30:05.
      const auto changed = std::chrono::floor<std::chrono::seconds>(
          std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(key.mtime_ns)));
      // A date without a time accepts a change at any moment of that UTC day.
      const bool holds = has_time ? changed == *wanted
                                  : std::chrono::floor<std::chrono::days>(changed) ==
                                        std::chrono::floor<std::chrono::days>(*wanted);
      return Test(holds, "last change at another time");
    }

    case Kind::kExistsFile:
    case Kind::kExistsFileNot: {
      // A bare name: the parameter looks beside the scanned file, nowhere else.
      if (p.value.empty() || p.value.find('/') != std::string_view::npos || p.value == "." ||
          p.value == "..") {
        return Malformed("a file name without folder");
      }
      // The value is still a pattern: *.dll asks for any such file beside this one.
      bool found = false;
      // With an error code the iterator does not throw; a folder that cannot be opened or read
      // further ends the loop as if no more entries existed.
      std::error_code ec;
      // A path without a slash has an empty folder, which the directory iterator could not open,
      // so the current directory stands in.
      const std::string folder(FolderOf(file_.path()).empty() ? "." : FolderOf(file_.path()));
      const std::string_view own_name = BaseName(file_.path());
      // Bytes in no folder (an archive's member) have nothing beside them.
      for (std::filesystem::directory_iterator
               it = file_.in_no_folder() ? std::filesystem::directory_iterator()
                                         : std::filesystem::directory_iterator(folder, ec),
               end;
           !ec && it != end; it.increment(ec)) {
        // A separate error code keeps trouble with one entry from ending the whole listing through
        // ec. Such an entry is not taken for a folder and is still compared by name. Links are
        // followed, so a link to a folder is passed over too.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        const std::string name = it->path().filename().string();
        // The scanned file does not count as its own neighbour: for a.exe, the pattern *.exe needs
        // a second match.
        if (name != own_name && MatchText(name, p.value)) {
          found = true;
          break;
        }
      }
      const bool want = p.kind == Kind::kExistsFile;
      // Test drops the reason when the verdict holds, so the text describes the outcome that was
      // not wanted.
      return Test(found == want, found ? "such a file exists" : "no such file beside it");
    }

    case Kind::kAttribs: {
      if (p.value.empty()) return Malformed("letters of RHSAD");
      std::string ignored;
      // All letters must hold, and the first one that fails or is unknown decides the verdict, so
      // their order can change the reason given.
      for (char letter : digests::AsciiUpper(p.value)) {
        switch (letter) {
          case 'R':
            // Any write bit, for owner, group or others, makes the file writable: 0444 passes,
            // 0644 fails.
            if ((file_.mode() & 0222) != 0) return Fails("writable, not read-only");
            break;
          case 'H':
            // Hidden follows the Unix custom of a leading dot in the name.
            if (!BaseName(file_.path()).starts_with(".")) return Fails("not hidden");
            break;
          case 'D':
            if (!file_.is_directory()) return Fails("not a folder");
            break;
          case 'A':
          case 'S':
            // These letters never fail the parameter; they are gathered so that the reason can
            // name them once the others have held.
            ignored += letter;
            break;
          default:
            return Malformed("letters of RHSAD");
        }
      }
      if (!ignored.empty()) return HoldsSkipped("attributes " + ignored + " mean nothing here");
      return Holds();
    }

    default:
      break;
  }
  // Not reached: EvaluateOrThrow sends this function only its family's kinds.
  return Fails("not supported by this library");
}

}  // namespace kx::advcheck
