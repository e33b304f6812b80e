// kxtool scan: a client of the running service.
//
// Exit codes as scanner clients use them: 0 nothing detected, 1 something
// detected, 2 an error (the service unreachable, a bad argument).
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "platform/error.h"
#include "tools/progress.h"
#include "tools/tool_context.h"
#include "web/scan_client.h"
#include "web/scan_protocol.h"

namespace kx::tools {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;

struct ScanOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 21323;
  bool json = false;
};

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string JsonObject(const Lines& lines) {
  std::string out = "{";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ", ";
    out += JsonString(lines[i].first) + ": " + JsonString(lines[i].second);
  }
  return out + "}";
}

// Files named on the command line, folders walked recursively, as absolute
// host paths: the service resolves paths on its own side.
std::vector<std::string> CollectFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const auto& path : paths) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (fs::is_directory(absolute, ec)) {
      Progress progress("collecting " + path, 0);
      for (fs::recursive_directory_iterator it(absolute, fs::directory_options::skip_permission_denied, ec), end;
           it != end; it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec)) {
          files.push_back(it->path().string());
          progress.Advance();
        }
      }
    } else {
      // A missing file is asked all the same: the service answers result=-1.
      files.push_back(absolute.lexically_normal().string());
    }
  }
  return files;
}

void PrintReply(const ScanOptions& options, const Lines& lines) {
  if (options.json) {
    std::cout << JsonObject(lines) << "\n";
  } else {
    for (const auto& [key, value] : lines) std::cout << key << "=" << value << "\n";
  }
}

void RunFileScan(const ScanOptions& options, const std::string& command,
                 const std::vector<std::string>& paths, ToolContext& ctx) {
  const web::ScanClient client(options.host, options.port);
  const auto files = CollectFiles(paths);
  size_t detected = 0, clean = 0, whitelisted = 0, missing = 0;
  if (options.json) std::cout << "[\n";
  {
    Progress progress(command, files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const auto reply = client.Get(web::ScanClient::FileCommand(command, files[i]));
      const Lines lines = web::ParseReplyLines(reply.body);
      const std::string result = web::ReplyValue(lines, "result");
      const std::string status = web::ReplyValue(lines, "status");
      if (result == "1") {
        ++detected;
      } else if (result == "-1") {
        ++missing;
      } else if (status == "whitelisted") {
        ++whitelisted;
      } else {
        ++clean;
      }
      if (options.json) {
        Lines with_path = lines;
        with_path.insert(with_path.begin(), {"path", files[i]});
        std::cout << "  " << JsonObject(with_path) << (i + 1 < files.size() ? ",\n" : "\n");
      } else {
        std::ostringstream line;
        line << files[i] << ": ";
        if (result == "1") {
          const std::string category = web::ReplyValue(lines, "category");
          line << "infected " << web::ReplyValue(lines, "product") << " ["
               << web::ReplyValue(lines, "ruleid") << "]"
               << (category.empty() ? "" : " " + category) << ", level "
               << web::ReplyValue(lines, "level");
        } else if (result == "-1") {
          line << "not found";
        } else if (status.empty()) {
          line << "not whitelisted";
        } else {
          line << status;
        }
        std::cout << line.str() << "\n";
      }
      progress.Advance();
    }
  }
  if (options.json) {
    std::cout << "]\n";
  } else {
    std::cout << files.size() << " files: " << detected << " detected, " << clean
              << (command == "avscan" ? " not whitelisted, " : " clean, ") << whitelisted
              << " whitelisted, " << missing << " not found\n";
  }
  ctx.exit_code = detected > 0 ? 1 : 0;
}

void RunSimple(const ScanOptions& options, const std::string& target, ToolContext& ctx,
               bool judge_result) {
  const web::ScanClient client(options.host, options.port);
  const auto reply = client.Get(target);
  const Lines lines = web::ParseReplyLines(reply.body);
  PrintReply(options, lines);
  ctx.exit_code = judge_result && web::ReplyValue(lines, "result") == "1" ? 1 : 0;
}

}  // namespace

void AddScanCommands(CLI::App& app, ToolContext& ctx) {
  auto options = std::make_shared<ScanOptions>();
  auto* scan = app.add_subcommand("scan", "ask the running service (exit 0 clean, 1 detected, 2 error)");
  scan->require_subcommand(1);
  scan->add_option("--host", options->host, "service address")->capture_default_str();
  scan->add_option("--port", options->port, "service port")->capture_default_str();
  scan->add_flag("--json", options->json, "print JSON");

  for (const char* command : {"asscan", "avscan"}) {
    auto paths = std::make_shared<std::vector<std::string>>();
    auto* sub = scan->add_subcommand(
        command, std::string(command) == "asscan"
                     ? "scan files and folders against the whitelists and the rules"
                     : "ask whether files are whitelisted");
    sub->add_option("PATH", *paths, "files or folders (walked recursively)")->required();
    sub->callback([options, paths, &ctx, command] { RunFileScan(*options, command, *paths, ctx); });
  }

  auto host = std::make_shared<std::pair<std::string, std::string>>();
  auto* hostscan = scan->add_subcommand("hostscan", "ask whether a hosts-file redirection is malicious");
  hostscan->add_option("HOST", host->first)->required();
  hostscan->add_option("IP", host->second)->required();
  hostscan->callback([options, host, &ctx] {
    RunSimple(*options,
              "/hostscan?host=" + web::PercentEncode(host->first) +
                  "&ip=" + web::PercentEncode(host->second),
              ctx, true);
  });

  auto calc = std::make_shared<std::pair<std::string, std::vector<std::string>>>();
  auto* lasshcalc = scan->add_subcommand("lasshcalc", "compute the LASSH code of an autostart item");
  lasshcalc->add_option("TYPE", calc->first, "dpf, bho, lsp, task, service or startup")->required();
  lasshcalc->add_option("FIELD", calc->second, "NAME=VALUE fields of the item");
  lasshcalc->callback([options, calc, &ctx] {
    std::string target = "/lasshcalc?type=" + calc->first;
    for (const auto& field : calc->second) {
      if (field.find('=') == std::string::npos) {
        throw Error("field " + field + " has no \"=\"; write NAME=VALUE");
      }
      // The service takes these values as they stand: only "&" and the
      // request line's own separators cannot travel.
      if (field.find_first_of("& \t\r\n\"") != std::string::npos) {
        throw Error("field " + field + " holds a blank, tab, line break, \"&\" or quote, which a request cannot carry");
      }
      target += "&" + field;
    }
    RunSimple(*options, target, ctx, false);
  });

  auto code = std::make_shared<std::string>();
  auto* lasshstatus = scan->add_subcommand("lasshstatus", "look a LASSH code up in the service's database");
  lasshstatus->add_option("CODE", *code)->required();
  lasshstatus->callback([options, code, &ctx] { RunSimple(*options, "/lasshstatus?lassh=" + *code, ctx, false); });

  scan->add_subcommand("stats", "database counts of the running service")
      ->callback([options, &ctx] { RunSimple(*options, "/stats", ctx, false); });
}

}  // namespace kx::tools
