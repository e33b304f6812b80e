// kxtool scan: a client of the running service.
//
// Exit codes as scanner clients use them: 0 nothing detected, 1 something
// detected, 2 an error (the service unreachable, a bad argument). An error
// outranks a detection: a file not found, a file the service could not read
// or a folder the walk could not read leaves the scan incomplete, so it
// still runs to the end but exits 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <tuple>

#include "digests/unique_fd.h"
#include "onaccess/constants.h"
#include "platform/error.h"
#include "platform/file_handle.h"
#include "scan/scan_result.h"
#include "service/service_settings.h"
#include "tools/json.h"
#include "tools/metrics_summary.h"
#include "tools/progress.h"
#include "tools/scan_report.h"
#include "tools/tool_context.h"
#include "tools/tree_scan.h"
#include "web/scan_client.h"
#include "web/scan_constants.h"
#include "web/scan_protocol.h"

namespace kx::tools {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;

// asscan's and avscan's own options.
struct FileScanOptions {
  size_t jobs = 0;
  bool follow = false;
  bool single = false;
  std::vector<std::string> excludes;
  std::string journal;  // --journal FILE
};

struct ScanOptions {
  std::string host = web::kDefaultBindAddress;
  uint16_t port = web::kScanServicePort;
  bool json = false;
  // Pass each file open over the local socket instead of its name.
  bool fd = false;
  std::string socket_path;  // --socket; else [service] local_socket
  // Set when registered; count() tells whether the command line gave them.
  CLI::Option* host_option = nullptr;
  CLI::Option* port_option = nullptr;
};

// The settings a client takes the service's address from, or none: --config
// FILE (an error when it cannot be read: it was asked for), else the default
// file when this user may read it. The installed settings are readable by
// root and the service's group only; any other user asks with the defaults
// and --host, --port and --socket, which is all a client needs.
const platform::Settings* ClientSettings(ToolContext& ctx) {
  if (!ctx.config_path.empty()) return &ctx.settings();
  if (::access(ctx.SettingsPath().c_str(), R_OK) != 0) return nullptr;
  return &ctx.settings();
}

// Where the service listens: --host and --port, else the settings' [service]
// bind and port as the service reads them, else the service's defaults. The
// settings are --config FILE, or KXFSSvc.conf beside kxtool when it exists
// and can be read.
std::pair<std::string, uint16_t> ServiceAddress(const ScanOptions& options, ToolContext& ctx) {
  std::string host = options.host;
  uint16_t port = options.port;
  const bool host_given = options.host_option->count() > 0;
  const bool port_given = options.port_option->count() > 0;
  if (host_given && port_given) return {host, port};
  const platform::Settings* settings = ClientSettings(ctx);
  if (settings == nullptr) return {host, port};
  const service::ServiceSettings server = service::ServiceSettings::Read(*settings, "");
  if (!host_given) {
    // A service bound to every interface answers on loopback too.
    host = server.bind_address == "0.0.0.0" ? web::kDefaultBindAddress : server.bind_address;
  }
  if (!port_given && server.port) {
    if (*server.port == 0) {
      throw Error("[service] port in " + ctx.SettingsPath() +
                  " is 0 (any free port): give the port the service printed with --port");
    }
    port = *server.port;
  }
  return {host, port};
}

// The files below `paths`, walked as a batch scan walks them (the same
// walker), collected first so that the progress display knows the total.
// What could not be read is reported on standard error and counted in
// `report`, with what the walk left out.
std::vector<std::string> CollectFiles(const std::vector<std::string>& paths,
                                      const WalkOptions& options, ScanReport& report) {
  std::vector<std::string> files;
  Progress progress("collecting", 0);
  TreeWalker walker(
      options,
      [&](std::string path, uint64_t) {
        files.push_back(std::move(path));
        progress.Advance();
      },
      [&](const std::string& line) {
        progress.Note(line);
        report.AddWalkError();
      });
  for (const std::string& path : paths) walker.Walk(path);
  report.AddLeftOut(walker.left_out());
  return files;
}

// Whether a request's "filename" can carry `path` exactly: the service's
// decoding leaves the bytes below 10 encoded and makes another byte of a
// "%" followed by two hexadecimal digits, so such a name would be asked as
// another one.
bool CarriedExactly(const std::string& path) {
  return web::PercentDecode(web::PercentEncode(path)) == path;
}

// The service's local socket: --socket, else [service] local_socket of the
// settings.
std::string LocalSocketPath(const ScanOptions& options, ToolContext& ctx) {
  if (!options.socket_path.empty()) return options.socket_path;
  if (const platform::Settings* settings = ClientSettings(ctx)) {
    const std::string path = service::ServiceSettings::Read(*settings, "").local_socket;
    if (!path.empty()) return path;
  }
  throw Error(
      "--fd needs the service's local socket: give --socket PATH or set [service] "
      "local_socket in the settings (--config)");
}

// The reply lines for one file passed open: the service's reply, or, when
// this process cannot open the file, the lines the service gives for a
// missing or unreadable one.
Lines AskWithDescriptor(const web::ScanClient& client, const std::string& command,
                        const std::string& file) {
  // Without blocking on a FIFO or a device; the service refuses those.
  platform::FileHandle opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!opened.valid()) {
    const scan::ScanResult result = errno == ENOENT || errno == ENOTDIR
                                        ? scan::ScanResult::NotFound(file)
                                        : scan::ScanResult::Unreadable(file, ErrnoText(errno));
    return web::ParseReplyLines(web::WriteScanReply(result).lines);
  }
  const auto reply =
      client.GetWithDescriptor(web::ScanClient::FileCommand(command, file), opened.get());
  return web::ParseReplyLines(reply.body);
}

void PrintReply(const ScanOptions& options, const Lines& lines) {
  if (options.json) {
    std::cout << JsonObject(lines, ReplyNumberKeys()) << "\n";
  } else {
    for (const auto& [key, value] : lines) std::cout << key << "=" << value << "\n";
  }
}

// The service's replies for a file to stream that is missing or cannot be
// read whole, made here: such a file is counted as the service counts one
// by path.
web::HttpReply LocalReply(const scan::ScanResult& result) {
  web::HttpReply reply;
  reply.status = 200;
  reply.body = web::WriteScanReply(result).lines;
  return reply;
}

web::HttpReply LocalReply(const std::string& path, int error) {
  return LocalReply(error == ENOENT ? scan::ScanResult::NotFound(path)
                                    : scan::ScanResult::Unreadable(path, ErrnoText(error)));
}

// asscanstream of a file's bytes ("-": standard input, sent without a name),
// the file named by its path as the service would name it.
web::HttpReply StreamFile(const web::ScanClient& client, const std::string& path) {
  const bool standard_input = path == "-";
  digests::UniqueFd owned(standard_input ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = standard_input ? STDIN_FILENO : owned.get();
  if (fd < 0) return LocalReply(path, errno);
  // A regular file's length is announced; anything else (a pipe) streams
  // until its end.
  struct stat st {};
  std::optional<uint64_t> length;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) length = static_cast<uint64_t>(st.st_size);
  int read_error = 0;
  const auto source = [&](char* buffer, size_t capacity) -> size_t {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, capacity);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      read_error = errno;
      throw FileError("cannot read " + path + ": " + ErrnoText(errno));
    }
  };
  const std::string target =
      standard_input ? "/asscanstream" : "/asscanstream?filename=" + web::PercentEncode(path);
  try {
    return client.Post(target, length, source);
  } catch (const FileError&) {
    if (read_error == 0) throw;
    return LocalReply(path, read_error);
  } catch (const Error&) {
    // A file that shrank while it was sent is one the service would call
    // unreadable; the service's own failures go on up.
    struct stat now {};
    if (length && ::fstat(fd, &now) == 0 && static_cast<uint64_t>(now.st_size) < *length) {
      return LocalReply(scan::ScanResult::Unreadable(path, "the file shrank while it was sent"));
    }
    throw;
  }
}

void RunFileScan(const ScanOptions& options, const FileScanOptions& file_options,
                 const std::string& command, const std::vector<std::string>& paths,
                 ToolContext& ctx, bool stream = false) {
  const web::ScanClient client = [&] {
    if (options.fd) return web::ScanClient::Local(LocalSocketPath(options, ctx));
    const auto [host, port] = ServiceAddress(options, ctx);
    return web::ScanClient(host, port);
  }();
  std::optional<Progress> progress;
  ScanReport report(
      command, options.json,
      [&](const std::string& line) {
        if (progress) {
          progress->Note(line);
        } else {
          std::cerr << line << "\n";
        }
      },
      [&] {
        if (progress) progress->Clear();
      });
  WalkOptions walk;
  walk.follow = file_options.follow;
  walk.excludes = file_options.excludes;
  std::vector<std::string> files;
  {
    std::vector<std::string> named;
    for (const std::string& path : paths) {
      // With --stream, "-" is standard input, not a file.
      if (stream && path == "-") {
        for (std::string& file : CollectFiles(named, walk, report))
          files.push_back(std::move(file));
        named.clear();
        files.push_back(path);
      } else {
        named.push_back(path);
      }
    }
    for (std::string& file : CollectFiles(named, walk, report)) files.push_back(std::move(file));
  }
  progress.emplace(command, files.size());
  for (const std::string& file : files) {
    Lines lines;
    if (stream) {
      lines = web::ParseReplyLines(StreamFile(client, file).body);
    } else if (!CarriedExactly(file)) {
      lines = {{"result", "-1"},
               {"status", "error"},
               {"filename", file},
               {"reason",
                "a single request cannot carry this name exactly (a byte below 10, or \"%\" "
                "and two hexadecimal digits): scan it in a batch, without --single and --fd"}};
    } else if (options.fd) {
      lines = AskWithDescriptor(client, command, file);
    } else {
      lines = web::ParseReplyLines(client.Get(web::ScanClient::FileCommand(command, file)).body);
    }
    report.Add(file, lines);
    progress->Advance();
  }
  progress.reset();
  report.PrintSummary();
  ctx.exit_code = report.ExitCode();
}

// The default: the walk streamed to the service in batches.
void RunBatchScan(const ScanOptions& options, const FileScanOptions& file_options,
                  const std::string& command, const std::vector<std::string>& paths,
                  ToolContext& ctx) {
  TreeScanOptions tree;
  std::tie(tree.host, tree.port) = ServiceAddress(options, ctx);
  tree.command = command;
  tree.jobs = file_options.jobs;
  tree.json = options.json;
  tree.walk.follow = file_options.follow;
  tree.walk.excludes = file_options.excludes;
  tree.journal = file_options.journal;
  ctx.exit_code = RunTreeScan(tree, paths);
}

void RunSimple(const ScanOptions& options, const std::string& target, ToolContext& ctx,
               bool judge_result) {
  const auto [host, port] = ServiceAddress(options, ctx);
  const web::ScanClient client(host, port);
  const auto reply = client.Get(target);
  const Lines lines = web::ParseReplyLines(reply.body);
  PrintReply(options, lines);
  ctx.exit_code = judge_result && web::ReplyValue(lines, "result") == "1" ? 1 : 0;
}

// "/stats" as RunSimple prints it, then the summary of "/metrics" (none
// from a service that has no counters).
void RunStats(const ScanOptions& options, ToolContext& ctx) {
  RunSimple(options, "/stats", ctx, false);
  const auto [host, port] = ServiceAddress(options, ctx);
  const web::HttpReply reply = web::ScanClient(host, port).Get("/metrics");
  const MetricsSummary summary = ParseMetrics(
      reply.status == 200 ? reply.body : std::string(),
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (!summary.found) return;
  std::cout << (options.json ? SummaryJson(summary) + "\n" : SummaryText(summary));
}

}  // namespace

void AddScanCommands(CLI::App& app, ToolContext& ctx) {
  auto options = std::make_shared<ScanOptions>();
  auto* scan = app.add_subcommand(
      "scan",
      "ask the running service. Exit 0 clean, 1 detected, 2 error; an error outranks a "
      "detection: a file not found or unreadable, or a folder that could not be read, makes "
      "the scan incomplete (it goes on, then exits 2)");
  scan->require_subcommand(1);
  // The options of scan count after the request word too ("scan asscan
  // --json P"): the requests hand what they do not know to scan, and scan
  // to kxtool (--config).
  scan->fallthrough();
  options->host_option =
      scan->add_option("--host", options->host,
                       "service address (default: [service] bind of the settings, else this)")
          ->capture_default_str();
  options->port_option =
      scan->add_option("--port", options->port,
                       "service port (default: [service] port of the settings, else this)")
          ->capture_default_str();
  scan->add_flag("--json", options->json,
                 "print JSON: one object per file and line (JSON Lines), as the answers come");
  scan->add_flag("--fd", options->fd,
                 "asscan/avscan: open each file here and pass it to the service over its local "
                 "socket, so the scan covers exactly what this user can open");
  scan->add_option("--socket", options->socket_path,
                   "the service's local socket (default: [service] local_socket of the settings)");

  for (const char* command : {"asscan", "avscan"}) {
    auto paths = std::make_shared<std::vector<std::string>>();
    auto* sub = scan->add_subcommand(
        command, std::string(command) == "asscan"
                     ? "scan files and folders against the whitelists and the rules"
                     : "ask whether files are whitelisted");
    sub->add_option("PATH", *paths,
                    "files or folders (walked recursively; symbolic links met in the walk are "
                    "not followed, to files or folders, unless --follow)")
        ->required();
    auto file_options = std::make_shared<FileScanOptions>();
    sub->add_option("--jobs", file_options->jobs,
                    "files the service scans at once for this scan (default: its cores; at "
                    "most " +
                        std::to_string(web::kMaxBatchWorkers) + ")")
        ->check(CLI::Range(size_t{1}, web::kMaxBatchWorkers));
    sub->add_option("--exclude", file_options->excludes,
                    "leave out entries matching GLOB: on the name, or on the whole path when "
                    "GLOB holds a \"/\"; an excluded folder is not walked (repeatable)")
        ->type_name("GLOB");
    sub->add_flag("--follow", file_options->follow,
                  "follow symbolic links in the walk (a folder reached twice is walked once, "
                  "so loops end)");
    sub->add_flag("--single", file_options->single,
                  "one request per file, as services older than batch scans need (no "
                  "--jobs); the walk is the batch scan's");
    sub->add_option("--journal", file_options->journal,
                    "append each answered path to FILE as it comes; run the same scan again "
                    "after an interruption and it asks only the paths not yet in FILE (a path "
                    "answered once is not asked again, changed or not) and sums up the whole scan")
        ->type_name("FILE");
    auto stream = std::make_shared<bool>(false);
    if (std::string(command) == "asscan") {
      sub->add_flag("--stream", *stream,
                    "send each file's bytes instead of its path (\"-\": standard input), for "
                    "files the service cannot open itself");
    }
    sub->callback([options, file_options, paths, stream, &ctx, command] {
      // One request per file: asked for, or what --stream and --fd send.
      if (file_options->single || *stream || options->fd) {
        if (file_options->jobs != 0) {
          throw Error("--single, --stream and --fd ask one file at a time: leave out --jobs");
        }
        if (!file_options->journal.empty()) {
          throw Error("--journal keeps batch scans only: leave out --single, --stream and --fd");
        }
        RunFileScan(*options, *file_options, command, *paths, ctx, *stream);
      } else {
        RunBatchScan(*options, *file_options, command, *paths, ctx);
      }
    });
  }

  auto host = std::make_shared<std::pair<std::string, std::string>>();
  auto* hostscan =
      scan->add_subcommand("hostscan", "ask whether a hosts-file redirection is malicious");
  hostscan->add_option("HOST", host->first)->required();
  hostscan->add_option("IP", host->second)->required();
  hostscan->callback([options, host, &ctx] {
    RunSimple(*options,
              "/hostscan?host=" + web::PercentEncode(host->first) +
                  "&ip=" + web::PercentEncode(host->second),
              ctx, true);
  });

  auto calc = std::make_shared<std::pair<std::string, std::vector<std::string>>>();
  auto* lasshcalc =
      scan->add_subcommand("lasshcalc", "compute the LASSH code of an autostart item");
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
        throw Error(
            "field " + field +
            " holds a blank, tab, line break, \"&\" or quote, which a request cannot carry");
      }
      target += "&" + field;
    }
    RunSimple(*options, target, ctx, false);
  });

  auto code = std::make_shared<std::string>();
  auto* lasshstatus =
      scan->add_subcommand("lasshstatus", "look a LASSH code up in the service's database");
  lasshstatus->add_option("CODE", *code)->required();
  lasshstatus->callback(
      [options, code, &ctx] { RunSimple(*options, "/lasshstatus?lassh=" + *code, ctx, false); });

  scan->add_subcommand("stats",
                       "database counts of the running service, and a summary of its counters")
      ->callback([options, &ctx] { RunStats(*options, ctx); });
}

}  // namespace kx::tools

namespace kx::tools {
namespace {

// "0.28 ms" of a count of microseconds.
std::string Milliseconds(const std::string& microseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", std::strtod(microseconds.c_str(), nullptr) / 1000);
  return text;
}

void RunOnAccessStatus(const ScanOptions& options, ToolContext& ctx) {
  const auto [host, port] = ServiceAddress(options, ctx);
  const web::ScanClient client(host, port);
  const Lines lines =
      web::ParseReplyLines(client.Get("/" + std::string(onaccess::kStatusPage)).body);
  const auto value = [&](const char* key) { return web::ReplyValue(lines, key); };
  const std::string mode = value("mode");
  if (mode.empty()) {
    throw Error("the service at " + host + ":" + std::to_string(port) +
                " does not report on-access scanning: it is older than on-access scanning");
  }
  if (mode == "off") {
    std::cout << "on-access scanning is off ([onaccess] paths of the service's settings is "
                 "empty)\n";
    return;
  }
  std::cout << "on-access scanning: " << mode << " mode, max_wait_ms " << value("max_wait_ms")
            << "\n";
  for (const auto& [key, text] : lines) {
    if (key == "watched") std::cout << "watched: " << text << "\n";
  }
  std::cout << "events: " << value("events") << ", " << value("events_per_second")
            << " per second over the last 10 s (" << value("own")
            << " the service's own, never waited for)\n"
            << "scanned: " << value("scanned") << ", allowed at once as clean before "
            << value("remembered") << "; allowed " << value("allowed") << ", denied "
            << value("denied") << "; detections " << value("detections") << "\n"
            << "misses (allowed past max_wait_ms): " << value("misses") << "; not scanned "
            << value("not_scanned") << ", excluded " << value("excluded")
            << ", dropped (background queue full) " << value("dropped") << "\n"
            << "wait: median " << Milliseconds(value("wait_median_us")) << ", 99th percentile "
            << Milliseconds(value("wait_p99_us")) << ", longest "
            << Milliseconds(value("wait_max_us")) << "\n";
  bool any = false;
  for (const auto& [key, text] : lines) {
    if (key != "detection") continue;
    if (!any) std::cout << "last detections, newest first:\n";
    any = true;
    std::cout << "  " << text << "\n";
  }
  if (!any) std::cout << "no detections\n";
}

}  // namespace

void AddOnAccessCommands(CLI::App& app, ToolContext& ctx) {
  auto options = std::make_shared<ScanOptions>();
  auto* onaccess = app.add_subcommand("onaccess", "on-access scanning of the running service");
  onaccess->require_subcommand(1);
  onaccess->fallthrough();
  options->host_option =
      onaccess
          ->add_option("--host", options->host,
                       "service address (default: [service] bind of the settings, else this)")
          ->capture_default_str();
  options->port_option =
      onaccess
          ->add_option("--port", options->port,
                       "service port (default: [service] port of the settings, else this)")
          ->capture_default_str();
  onaccess
      ->add_subcommand("status",
                       "what is watched, events per second, wait times, misses and the last "
                       "detections")
      ->callback([options, &ctx] { RunOnAccessStatus(*options, ctx); });
}

}  // namespace kx::tools
