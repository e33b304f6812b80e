// kxtool whitelist: build and query the hash-tree whitelists of known good
// files (PosOS.rds, PosSystem.rds).
//
//   kxtool whitelist build OUT PATH...          hash files and folder trees
//   kxtool whitelist build OUT --digests FILE   read MD5 digests, one a line
//
// The empty file's digest is left out unless --include-empty is given: it is
// also the digest of whatever reads as empty, so listing it by accident
// would pass every such file as known good.
//   kxtool whitelist check FILE MD5             "listed" (exit 0) or "not listed" (exit 1)
//   kxtool whitelist import-dpkg [--admindir DIR] OUT
//       the digests of every installed package's files, from the package
//       manager's lists (DIR/info/*.md5sums, DIR /var/lib/dpkg by default):
//       what the archive shipped, whatever the disk holds now
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "digests/digests.h"
#include "digests/file_digest_cache.h"
#include "digests/hex.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "rules/brxHashTree.h"
#include "tools/progress.h"
#include "tools/tool_context.h"

namespace kx::tools {
namespace {

namespace fs = std::filesystem;

struct BuildArgs {
  std::string out;
  std::string digests_file;
  std::vector<std::string> paths;
  bool include_empty = false;
};

struct ImportDpkgArgs {
  std::string out;
  std::string admindir = "/var/lib/dpkg";
  bool include_empty = false;
};

struct CheckArgs {
  std::string file;
  std::string digest;
};

// Every regular file named by `paths`, folders walked recursively.
std::vector<std::string> CollectFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  Progress progress("listing files", 0);
  for (const auto& path : paths) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
      throw Error(path + " does not exist; give existing files or folders to hash");
    }
    if (fs::is_regular_file(status)) {
      files.push_back(path);
      progress.Advance();
      continue;
    }
    if (!fs::is_directory(status)) {
      throw Error(path + " is neither a file nor a folder; leave it out");
    }
    fs::recursive_directory_iterator it(path, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) {
        files.push_back(it->path().string());
        progress.Advance();
      }
    }
    if (ec) {
      throw Error("cannot list the folder " + path + ": " + ec.message() +
                  "; fix its permissions or leave it out");
    }
  }
  return files;
}

std::vector<digests::Md5Digest> HashFiles(const std::vector<std::string>& files) {
  std::vector<digests::Md5Digest> result;
  result.reserve(files.size());
  Progress progress("hashing", files.size());
  // Capacity 0: every file is read, and the answer says whether it was read
  // whole.
  digests::FileDigestCache reader(0);
  for (const auto& file : files) {
    // The digest helper reads an unreadable file as empty, which would list
    // every empty file as known good: make sure the file opens first.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      throw FileError("cannot read " + file + ": " + ErrnoText(errno) +
                      "; fix its permissions or leave it out");
    }
    ::close(fd);
    const digests::FileMd5 digest = reader.Digest(file);
    // A file of 4 GiB or more is never complete: only its first (size mod
    // 2^32) bytes are digested, as the service digests it. Below that, an
    // incomplete digest is of part of the file, which the service would never
    // compute for it.
    if (!digest.complete && digest.size <= 0xFFFFFFFFu) {
      throw FileError("cannot read " + file +
                      " whole (a read failed, or it changed while it was read); check it and "
                      "build again");
    }
    result.push_back(digest.md5);
    progress.Advance();
  }
  return result;
}

// Removes the empty file's digest unless `keep`; how many were removed.
size_t LeaveOutEmptyDigest(std::vector<digests::Md5Digest>& list, bool keep) {
  if (keep) return 0;
  const digests::Md5Digest empty = digests::DigestStringMD5("");
  const size_t before = list.size();
  std::erase(list, empty);
  return before - list.size();
}

// One digest of 32 hexadecimal digits a line, in either case; blank lines
// are skipped.
std::vector<digests::Md5Digest> ReadDigestList(const std::string& path) {
  const auto content = platform::ReadWholeFile(path);
  if (!content) {
    throw FileError("cannot read the digest list " + path + "; check the --digests path");
  }
  std::vector<digests::Md5Digest> result;
  Progress progress("reading digests", content->size());
  std::string_view rest = *content;
  size_t line_number = 0;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    const size_t consumed = end == std::string_view::npos ? rest.size() : end + 1;
    rest.remove_prefix(consumed);
    ++line_number;
    progress.Advance(consumed);

    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    const std::optional<digests::Md5Digest> digest = digests::Md5FromHex(line);
    if (!digest) {
      throw Error(path + " line " + std::to_string(line_number) +
                  ": expected an MD5 digest of 32 hexadecimal digits; fix or remove the line");
    }
    result.push_back(*digest);
  }
  return result;
}

void Build(ToolContext& ctx, const BuildArgs& args) {
  if (args.digests_file.empty() == args.paths.empty()) {
    throw Error("give either --digests FILE or at least one file or folder to hash");
  }
  // Read the key first, so a missing key fails before any long work.
  const std::string key = rules::HashTreeKeyFromSettings(ctx.settings());
  auto digests = args.digests_file.empty() ? HashFiles(CollectFiles(args.paths))
                                           : ReadDigestList(args.digests_file);
  const size_t left_out = LeaveOutEmptyDigest(digests, args.include_empty);
  const size_t written = rules::WriteHashTreeFile(args.out, digests, key);
  std::cout << "wrote " << written << (written == 1 ? " record" : " records") << " to " << args.out
            << "\n";
  if (left_out > 0) {
    std::cout << "left out " << left_out << (left_out == 1 ? " empty file" : " empty files")
              << " (--include-empty keeps them)\n";
  }
}

// The digests of one package's list: lines of 32 hexadecimal digits, blanks
// and the file's path. A line of another form is counted in `bad`, the
// first one kept in `first_bad`.
void ReadMd5sums(const std::string& path, std::string_view content,
                 std::vector<digests::Md5Digest>& out, size_t& bad, std::string& first_bad) {
  constexpr size_t kDigestLength = 32;
  size_t line_number = 0;
  std::string_view rest = content;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    ++line_number;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const std::optional<digests::Md5Digest> digest =
        line.size() > kDigestLength + 1 &&
                (line[kDigestLength] == ' ' || line[kDigestLength] == '\t')
            ? digests::Md5FromHex(line.substr(0, kDigestLength))
            : std::nullopt;
    if (!digest) {
      if (bad++ == 0) first_bad = path + " line " + std::to_string(line_number);
      continue;
    }
    out.push_back(*digest);
  }
}

void ImportDpkg(ToolContext& ctx, const ImportDpkgArgs& args) {
  const auto started = std::chrono::steady_clock::now();
  const std::string key = rules::HashTreeKeyFromSettings(ctx.settings());
  const fs::path info = fs::path(args.admindir) / "info";
  std::vector<std::string> lists;
  std::error_code ec;
  for (fs::directory_iterator it(info, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".md5sums") lists.push_back(it->path().string());
  }
  if (ec) {
    throw Error("cannot list " + info.string() + ": " + ec.message() +
                "; give the package manager's folder with --admindir");
  }
  if (lists.empty()) {
    throw Error(info.string() + " holds no *.md5sums lists; give the package manager's folder " +
                "with --admindir");
  }
  std::sort(lists.begin(), lists.end());
  std::vector<digests::Md5Digest> digests;
  size_t bad = 0;
  std::string first_bad;
  {
    Progress progress("reading package lists", lists.size());
    for (const std::string& list : lists) {
      const auto content = platform::ReadWholeFile(list);
      if (!content) {
        throw FileError("cannot read " + list + "; fix its permissions or run as root");
      }
      ReadMd5sums(list, *content, digests, bad, first_bad);
      progress.Advance();
    }
  }
  const size_t listed = digests.size();
  const size_t left_out = LeaveOutEmptyDigest(digests, args.include_empty);
  const size_t written = rules::WriteHashTreeFile(args.out, digests, key);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.2f", seconds);
  std::cout << "wrote " << written << (written == 1 ? " record" : " records") << " to " << args.out
            << " from " << listed << " files of " << lists.size()
            << (lists.size() == 1 ? " package" : " packages") << " in " << took << " s";
  if (left_out > 0) std::cout << " (left out the empty file's digest: --include-empty keeps it)";
  std::cout << "\n";
  if (bad > 0) {
    std::cerr << "skipped " << bad << (bad == 1 ? " line" : " lines")
              << " without a digest and a path, the first at " << first_bad << "\n";
  }
}

void Check(ToolContext& ctx, const CheckArgs& args) {
  rules::THashFinder finder(rules::HashTreeKeyFromSettings(ctx.settings()));
  finder.LoadHashFile(args.file);
  bool listed = false;
  try {
    listed = finder.ContainsDigest(args.digest);
  } catch (const rules::EInvalidDigest& e) {
    throw Error(std::string(e.what()) + " Give the MD5 as 32 hexadecimal digits.");
  }
  std::cout << (listed ? "listed" : "not listed") << "\n";
  ctx.exit_code = listed ? 0 : 1;
}

}  // namespace

void AddWhitelistCommands(CLI::App& app, ToolContext& ctx) {
  auto* whitelist = app.add_subcommand("whitelist", "hash-tree whitelists of known good files");
  whitelist->require_subcommand(1);

  auto build_args = std::make_shared<BuildArgs>();
  auto* build = whitelist->add_subcommand(
      "build", "write a whitelist of the MD5 digests of files and folder trees, or of a list");
  build->add_option("OUT", build_args->out, "whitelist file to write")->required();
  auto* paths = build->add_option("PATH", build_args->paths,
                                  "files and folders to hash (folders with all they hold)");
  build
      ->add_option("--digests", build_args->digests_file,
                   "read the digests from FILE, 32 hexadecimal digits a line, instead")
      ->excludes(paths);
  build->add_flag("--include-empty", build_args->include_empty,
                  "list the empty file's digest too (left out by default: every file that "
                  "reads as empty has it)");
  build->callback([&ctx, build_args] { Build(ctx, *build_args); });

  auto import_args = std::make_shared<ImportDpkgArgs>();
  auto* import_dpkg = whitelist->add_subcommand(
      "import-dpkg",
      "write a whitelist of the MD5 digests of every installed package's files, as the "
      "package manager lists them");
  import_dpkg->add_option("OUT", import_args->out, "whitelist file to write")->required();
  import_dpkg->add_option("--admindir", import_args->admindir,
                          "the package manager's folder (default /var/lib/dpkg)");
  import_dpkg->add_flag("--include-empty", import_args->include_empty,
                        "list the empty file's digest too (left out by default)");
  import_dpkg->callback([&ctx, import_args] { ImportDpkg(ctx, *import_args); });

  auto check_args = std::make_shared<CheckArgs>();
  auto* check = whitelist->add_subcommand(
      "check", "print \"listed\" (exit 0) or \"not listed\" (exit 1) for an MD5 digest");
  check->add_option("FILE", check_args->file, "whitelist file")->required();
  check->add_option("MD5", check_args->digest, "the digest as 32 hexadecimal digits")->required();
  check->callback([&ctx, check_args] { Check(ctx, *check_args); });
}

}  // namespace kx::tools
