// Decides whether a file satisfies a list of advanced file parameters.
//
// The list is comma text (rules/comma_text.h), each entry name=value; names
// are those of the rule language's catalogue (rules/rule_catalogue.h), long
// or short form, compared exactly. The file satisfies the list when every
// parameter holds. What each parameter tests, as this library reads it:
//
// File hashes (digests compare in either letter case)
//   md5=H                 MD5 of the whole file
//   crc32=H               CRC-32 of the whole file, 8 hexadecimal digits
//   sizemd5=N|H           MD5 of the first N bytes (fails when shorter)
//   endmd5=N|D|H, N|H     MD5 of the N bytes that end D bytes (default 0)
//                         before the end of the file
// Basic attributes (host path parts, "/" separating; patterns compare as
// the rule language's compare rules, wildcards by default, ignoring case)
//   filename=P  filepath=P  fullpath=P
//                         the last part, the folder (no trailing "/"), the
//                         whole path
//   size[file], filesize, file.size (=, !, >, <)
//                         the 64-bit size equal, unequal, at least, at most;
//                         the value reads like the service's size check:
//                         decimal or $/x/0x hexadecimal, malformed reads as 0
//   age[file] (=, >, <)   whole days since the last change: equal, at
//                         least, at most
//   timestamp[file]=yyyy-mm-dd[ hh:nn:ss]
//                         the last change on that day, or at that second (UTC)
//   exists[file]=P, exists[file]!=P
//                         another file whose name matches P (wildcards, any
//                         case) is (is not) beside the scanned file; P is a
//                         bare name
//   attribs=LETTERS       R no write permission, H name starts with ".",
//                         D a folder; A and S have no meaning here and are
//                         ignored
// Binary anywhere matching
//   findtext[searcharea]/textinstream=T     the bytes of T (case-sensitive)
//   findbinary[searcharea]/bininstream=HEX  the bytes HEX stands for
//   greptext[searcharea]/textgrep=RE        a regular expression (PCRE2)
//     all three searched in the search area: the whole content, or the data
//     of section[searcharea]/textsection=NAME, sectionindex[searcharea]=I or
//     resource[searcharea]=TYPE|NAME, narrowed by begin[searcharea]/
//     textbegin=OFFSET and end[searcharea]/textend=OFFSET (relative to that
//     data, end exclusive). The area parameters apply to every search of the
//     list wherever they stand; the last of each kind counts.
//   ephex=OFFSET|HEX      bytes at OFFSET from the entry point's file
//                         offset; "??" matches any byte
//   filetype=NAME         the type by content (advcheck/file_type.h)
// Executables (fail for a file that is not one, but for the two tests of
// signature presence, where such a file has none)
//   checksum/entrypoint/timestamp[peheader]=HEX8, linkerversion[peheader]=M.N,
//   importdirsize/exportdirsize[peheader]=N
//   md5[exports]=H        MD5 of the exported names, each followed by NUL
//   exists[export]/exportfunc=NAME, count[exports] (=, >, <)
//                         (functions: non-zero export address entries)
//   md5[sections]=H       MD5 of the section table as stored
//   md5/size[section]=NAME|V, md5/size/exists[sectionindex]=I|V, ...
//                         section I counts from 0; sizes are SizeOfRawData;
//                         addresses and characteristics 8 hexadecimal digits
//   md5/exists/size[res]=TYPE|NAME[|V], count[restypes], exists[restype],
//   md5[bitmap]=NAME|H, md5[icon]=NAME|H
//                         TYPE a number, a standard name (ICON, RT_ICON,
//                         VERSION ...) or a name; NAME "#N" or N for a number,
//                         else a name (any case); the first language counts
//   md5[version]=H, md5[verpart1]=H, md5[verpart2]=H
//                         the version resource whole, its fixed part
//                         (VS_FIXEDFILEINFO), what follows the fixed part
//   exists[version]!=F, field[version]=FIELD|P, field[version]!=FIELD|P
//   authx509=FIELD:P      a subject field (CN, O, OU, C, L, ST, E) of the
//                         Authenticode signer; the signature is read, not
//                         verified
//   exists[cert]=F, exists[authx509]=F (and "!")
//                         a certificate table / a signature whose signer
//                         certificate can be read
//   Flags F are 1 (the test as named) or 0 (its opposite).
// Flow control
//   ignore=ID[+ID...]     the list does not apply to these scanner ids
//   winver=V[-V], iever=V[-V]
//                         the machine's versions (MachineVersions) within
//                         the range; a bound compares only as many parts as
//                         it has ("5.1" holds for 5.1.2600)
//   build (=, !, >, <)    the configured build; fails when none is set
//   setenv, chkenv, isenv, clearenv, delenv
//                         an environment that lives for one list
//   msg[crit|info|warn]   written to the trace
//   askregreboot, silentregreboot, modunload, unload[module], close[handle],
//   fastclose[handle], reset[fastclose], skipcount, flagifnofile, rescan
//                         act when a client removes results or walks rule
//                         lines: skipped here (a trace line says so)
// Special formats
//   ini=SECTION|VALUE|P   the scanned file as an ini file
//   inilinkbranch, target[link], targetbranch[link], params[link]
//                         not supported: the list fails (trace line)
//
// An unknown name makes the list fail and is reported once per name through
// the trace; a malformed value makes its parameter fail. Evaluation order:
// unknown names, then "ignore", then the parameters that need no file
// content in list order, then the rest in list order, stopping at the first
// that fails.
//
// Thread-safe: Check may run on any number of threads at once.
#ifndef KX_ADVCHECK_EVALUATOR_H_
#define KX_ADVCHECK_EVALUATOR_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "advcheck/constants.h"
#include "advcheck/file_facts.h"
#include "advcheck/trace.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "rules/advanced_check_library.h"

namespace kx::advcheck {

// The versions of the Windows machine the rules are evaluated for.
struct MachineVersions {
  std::string winver{kDefaultWinver};  // "6.1"
  std::string iever{kDefaultIever};    // "8.0"
  std::optional<uint64_t> build;       // none: build conditions fail
};

// [machine] winver, iever (dotted numbers) and build (a decimal number);
// defaults for missing keys. Throws SettingsError naming the key and the
// file for a malformed value.
MachineVersions ReadMachineVersions(const platform::Settings& settings);

class Evaluator {
 public:
  // The cache, the clock and the trace must outlive the evaluator.
  Evaluator(FileFactsCache& cache, const platform::Clock& clock, Trace& trace);
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  void SetMachineVersions(MachineVersions versions);

  // Whether the file at the host path `file` satisfies every parameter of
  // `params`, for the scanner `scanner_id`. A missing file satisfies no
  // list. `known_md5`, when given, is the caller's MD5 of the whole file,
  // used instead of reading the file for "md5"; it stands for the file, so a
  // list of digests and machine conditions alone is then answered without a
  // look at the disk. `known_content`, when given, is the caller's whole
  // content of the file, read from there instead of the file
  // (FileFactsCache::Open); with `known_facts` too, the file's metadata
  // comes from them and nothing is looked up by `file`. False once the cache was cancelled
  // (FileFactsCache::Cancel), also for a check under way. Throws only on
  // resource exhaustion (std::bad_alloc).
  bool Check(const std::string& file, std::string_view params, uint8_t scanner_id,
             const std::optional<digests::Md5Digest>& known_md5 = std::nullopt,
             const std::string_view* known_content = nullptr,
             const KnownFacts* known_facts = nullptr);

 private:
  FileFactsCache& cache_;
  const platform::Clock& clock_;
  Trace& trace_;
  mutable std::mutex versions_mu_;  // guards versions_
  MachineVersions versions_;
};

// Whether the library knows the parameter name, as written (case-sensitive).
bool IsKnownParameter(std::string_view name);

// How Check treats the parameter name, as written (case-sensitive): the
// answer of AdvancedCheckParameterSupport, from the table Check dispatches
// on. kUnknown for a name it does not know.
rules::ParameterSupport SupportOfParameter(std::string_view name);

// Whether Check's answer for the parameter name rests on the checked file
// alone (its bytes, size, times, mode and path) and on settings fixed while
// the library is loaded: the answer of AdvancedCheckParameterScope. False
// for names that read the clock, other files or state that checks change.
bool ParameterDependsOnTheFileAlone(std::string_view name);

}  // namespace kx::advcheck

#endif  // KX_ADVCHECK_EVALUATOR_H_
