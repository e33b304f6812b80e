#include "tools/scan_report.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "tools/json.h"
#include "web/scan_client.h"

namespace kx::tools {

const std::vector<std::string>& ReplyNumberKeys() {
  static const std::vector<std::string> keys = {"result", "scantook", "files", "products",
                                                "lasshes"};
  return keys;
}

ScanReport::ScanReport(std::string command, bool json, Note note, Clear clear)
    : command_(std::move(command)), json_(json), note_(std::move(note)), clear_(std::move(clear)) {}

void ScanReport::Count(const Lines& lines) {
  ++files_;
  const std::string result = web::ReplyValue(lines, "result");
  const std::string status = web::ReplyValue(lines, "status");
  // result=-1 is "no scan possible": with status=unreadable the file exists
  // but could not be read whole; "error" and "malformed" come from batch
  // entries the service could not answer, "timeout" from a scan stopped at
  // the service's time limit; without a status it is missing.
  const bool is_unreadable = result == "-1" && status == "unreadable";
  const bool is_error =
      result == "-1" && (status == "error" || status == "malformed" || status == "timeout");
  if (result == "1") {
    ++detected_;
  } else if (is_unreadable) {
    ++unreadable_;
  } else if (is_error) {
    ++errors_;
  } else if (result == "-1") {
    ++missing_;
  } else if (status == "whitelisted") {
    ++whitelisted_;
  } else {
    ++clean_;
  }
  if (std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.first == "skipped"; })) {
    ++partly_;
  }
}

void ScanReport::Add(const std::string& path, const Lines& lines) {
  Count(lines);
  const std::string result = web::ReplyValue(lines, "result");
  const std::string status = web::ReplyValue(lines, "status");
  const bool is_unreadable = result == "-1" && status == "unreadable";
  const bool is_error =
      result == "-1" && (status == "error" || status == "malformed" || status == "timeout");
  // An archive's reply names the members of a detection ("member=",
  // outermost first) and what it could not scan ("skipped=").
  std::vector<std::string> members, skipped;
  for (const auto& [key, value] : lines) {
    if (key == "member") members.push_back(value);
    if (key == "skipped") skipped.push_back(value);
  }
  if (json_) {
    // Every record has the path asked, a filename and a status: a missing
    // file's reply has neither, a file avscan finds not whitelisted no
    // status; they get the path and the words the text lines use.
    Lines record = lines;
    if (status.empty()) {
      const auto after_result = std::find_if(record.begin(), record.end(),
                                             [](const auto& l) { return l.first == "result"; });
      record.insert(after_result == record.end() ? record.begin() : after_result + 1,
                    {"status", result == "-1" ? "not found" : "not whitelisted"});
    }
    if (std::none_of(record.begin(), record.end(),
                     [](const auto& l) { return l.first == "filename"; })) {
      const auto after_status = std::find_if(record.begin(), record.end(),
                                             [](const auto& l) { return l.first == "status"; });
      record.insert(after_status + 1, {"filename", path});
    }
    record.insert(record.begin(), {"path", path});
    if (clear_) clear_();
    std::cout << JsonObjectWithArrays(record, {"member", "skipped"}, ReplyNumberKeys()) << "\n";
    return;
  }
  for (const std::string& what : skipped) {
    // "m1 > m2 (reason)", or "(reason)" for the file itself: the form of
    // the service's "/log" line.
    note_("not scanned: " + path + (what.starts_with("(") ? " " : " > ") + what);
  }
  std::ostringstream line;
  line << path;
  for (const std::string& member : members) line << " > " << member;
  line << ": ";
  if (result == "1") {
    const std::string category = web::ReplyValue(lines, "category");
    line << "infected " << web::ReplyValue(lines, "product") << " ["
         << web::ReplyValue(lines, "ruleid") << "]" << (category.empty() ? "" : " " + category)
         << ", level " << web::ReplyValue(lines, "level");
  } else if (is_unreadable) {
    line << "unreadable (" << web::ReplyValue(lines, "reason") << ")";
  } else if (is_error) {
    line << "error (" << web::ReplyValue(lines, "reason") << ")";
  } else if (result == "-1") {
    line << "not found";
  } else if (status.empty()) {
    line << "not whitelisted";
  } else {
    line << status;
  }
  if (clear_) clear_();
  std::cout << line.str() << "\n";
}

void ScanReport::PrintSummary() const {
  if (json_) return;
  std::cout << files_ << " files: " << detected_ << " detected, " << clean_
            << (command_ == "avscan" ? " not whitelisted, " : " clean, ") << whitelisted_
            << " whitelisted, " << missing_ << " not found, " << unreadable_ << " unreadable";
  if (errors_ > 0) std::cout << ", " << errors_ << " errors";
  if (walk_errors_ > 0) std::cout << ", " << walk_errors_ << " walk errors";
  if (links_not_followed_ > 0) std::cout << ", " << links_not_followed_ << " links not followed";
  if (special_files_ > 0) std::cout << ", " << special_files_ << " special files";
  if (partly_ > 0) std::cout << ", " << partly_ << " with members not scanned";
  std::cout << "\n";
}

int ScanReport::ExitCode() const {
  const bool incomplete = missing_ > 0 || unreadable_ > 0 || errors_ > 0 || walk_errors_ > 0;
  return incomplete ? 2 : detected_ > 0 ? 1 : 0;
}

}  // namespace kx::tools
