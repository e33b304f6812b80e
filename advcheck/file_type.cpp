#include "advcheck/file_type.h"

#include <magic.h>

#include <array>
#include <memory>
#include <mutex>

#include "digests/ascii.h"

namespace kx::advcheck {
namespace {

// One type of the rule language. It holds when the description contains one
// of `descriptions`, or the MIME type equals one of `mimes` (an entry ending
// in "/" is a prefix: every "image/..." is a Picture), or the content is
// text and the file name ends in one of `extensions`. Lists end at the
// first empty entry. Descriptions are libmagic's (file 5.x database).
struct TypeRule {
  std::string_view name;
  std::array<std::string_view, 3> descriptions;
  std::array<std::string_view, 3> mimes;
  std::array<std::string_view, 3> extensions;
};

constexpr TypeRule kTypes[] = {
    {"ARJ", {"ARJ archive"}, {"application/x-arj"}, {}},
    {"Audio", {}, {"audio/"}, {}},
    {"Basic", {}, {}, {".bas"}},
    {"BMP", {"PC bitmap"}, {"image/bmp", "image/x-ms-bmp"}, {}},
    {"C", {"C source", "C++ source"}, {"text/x-c", "text/x-c++"}, {".c", ".h", ".cpp"}},
    {"Cabinet", {"Microsoft Cabinet archive"}, {"application/vnd.ms-cab-compressed"}, {}},
    {"CHM", {"MS Windows HtmlHelp Data"}, {"application/vnd.ms-htmlhelp"}, {}},
    {"CSV", {"CSV text"}, {"text/csv"}, {".csv"}},
    {"dBase", {"dBase"}, {"application/x-dbf"}, {}},
    {"DelphiForm", {"Delphi compiled form"}, {}, {".dfm"}},
    {"ELF", {"ELF "}, {}, {}},
    {"EML", {"RFC 822 mail", "SMTP mail", "news or mail"}, {"message/rfc822"}, {".eml"}},
    {"FLAC", {"FLAC audio"}, {"audio/flac", "audio/x-flac"}, {}},
    {"HTML", {"HTML document"}, {"text/html"}, {}},
    {"Ini", {"INItialization configuration", "Windows setup INFormation"}, {}, {".ini", ".inf"}},
    {"JavaScript", {"JavaScript"}, {"application/javascript", "text/javascript"}, {".js"}},
    {"JPEG", {"JPEG image"}, {"image/jpeg"}, {}},
    {"Link", {"MS Windows shortcut"}, {"application/x-ms-shortcut"}, {}},
    {"MP3", {"MPEG ADTS, layer III", "Audio file with ID3"}, {"audio/mpeg"}, {}},
    {"NSIS", {"Nullsoft Installer"}, {}, {}},
    {"OGG", {"Ogg data"}, {"audio/ogg", "video/ogg", "application/ogg"}, {}},
    {"Pascal", {"Pascal source"}, {"text/x-pascal"}, {".pas", ".dpr"}},
    {"PE", {"PE32"}, {}, {}},  // "PE32" and "PE32+"
    {"PEC", {}, {}, {}},       // below: a PE that libmagic reports packed
    {"PHP", {"PHP script"}, {"text/x-php"}, {".php"}},
    {"Picture", {}, {"image/"}, {}},
    {"PNG", {"PNG image"}, {"image/png"}, {}},
    {"PZS", {}, {}, {}},  // no signature known: never holds
    {"RAR", {"RAR archive"}, {"application/x-rar", "application/vnd.rar"}, {}},
    {"RIFF", {"RIFF "}, {}, {}},
    {"RTF", {"Rich Text Format"}, {"text/rtf"}, {}},
    {"SQL", {}, {}, {".sql"}},
    {"sqlite", {"SQLite"}, {"application/vnd.sqlite3", "application/x-sqlite3"}, {}},
    {"Tab", {}, {"text/tab-separated-values"}, {".tab", ".tsv"}},
    {"TAR", {"tar archive"}, {"application/x-tar"}, {}},
    {"Text", {}, {"text/"}, {}},
    {"UPX", {"UPX compressed"}, {}, {}},
    {"Video", {}, {"video/"}, {}},
    {"VisualBasicScript", {}, {}, {".vbs", ".vbe"}},
    {"Wave", {"WAVE audio"}, {"audio/x-wav", "audio/wav"}, {}},
    {"XML", {"XML"}, {"text/xml", "application/xml"}, {".xml"}},
    {"Zip", {"Zip archive"}, {"application/zip"}, {}},
};

struct MagicClose {
  void operator()(magic_set* cookie) const { magic_close(cookie); }
};

// The process's libmagic handle, opened on first use.
class Magic {
 public:
  FileTypeInfo Detect(std::string_view head) {
    std::lock_guard lock(mu_);
    if (!opened_) Open();
    FileTypeInfo info;
    if (!cookie_) return info;
    if (magic_setflags(cookie_.get(), MAGIC_NONE) == 0) {
      if (const char* text = magic_buffer(cookie_.get(), head.data(), head.size())) {
        info.description = text;
      }
    }
    if (magic_setflags(cookie_.get(), MAGIC_MIME_TYPE) == 0) {
      if (const char* text = magic_buffer(cookie_.get(), head.data(), head.size())) {
        info.mime = text;
      }
    }
    return info;
  }

 private:
  void Open() {
    opened_ = true;
    std::unique_ptr<magic_set, MagicClose> cookie(magic_open(MAGIC_NONE));
    // nullptr: the system's default database.
    if (cookie && magic_load(cookie.get(), nullptr) == 0) cookie_ = std::move(cookie);
  }

  std::mutex mu_;  // guards everything below: libmagic handles are not thread-safe
  bool opened_ = false;
  std::unique_ptr<magic_set, MagicClose> cookie_;
};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool EndsWithFolded(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         digests::AsciiUpper(text.substr(text.size() - suffix.size())) ==
             digests::AsciiUpper(suffix);
}

bool Holds(const TypeRule& rule, const FileTypeInfo& info, std::string_view file_name) {
  for (std::string_view part : rule.descriptions) {
    if (!part.empty() && Contains(info.description, part)) return true;
  }
  for (std::string_view mime : rule.mimes) {
    if (mime.empty()) continue;
    if (mime.back() == '/' ? info.mime.starts_with(mime) : info.mime == mime) return true;
  }
  if (info.mime.starts_with("text/")) {
    for (std::string_view extension : rule.extensions) {
      if (!extension.empty() && EndsWithFolded(file_name, extension)) return true;
    }
  }
  return false;
}

}  // namespace

FileTypeInfo DetectFileType(std::string_view head) {
  static Magic magic;
  return magic.Detect(head);
}

std::optional<bool> IsOfType(const FileTypeInfo& info, std::string_view file_name,
                             std::string_view type_name) {
  const std::string wanted = digests::AsciiUpper(type_name);
  for (const TypeRule& rule : kTypes) {
    if (digests::AsciiUpper(rule.name) != wanted) continue;
    if (rule.name == "PEC") {
      // A packed executable: libmagic marks UPX and other packers it knows
      // with "compressed" or "packed" after the PE32 description.
      return Contains(info.description, "PE32") &&
             (Contains(info.description, "compressed") || Contains(info.description, "packed"));
    }
    return Holds(rule, info, file_name);
  }
  return std::nullopt;
}

}  // namespace kx::advcheck
