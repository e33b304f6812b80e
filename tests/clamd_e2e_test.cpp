// clamd's protocol end to end: the service with the real check library
// behind its [clamd] local socket and TCP port, asked by clamd's own client
// (clamdscan) and by raw commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archives/test_archive_writer.h"
#include "build_info.h"
#include "platform/socket.h"
#include "tests/support/program_run.h"
#include "tests/support/real_check_rules.h"
#include "tests/support/service_process.h"
#include "tests/test_installation.h"
#include "web/clamd_protocol.h"

namespace kx {
namespace {

using archives::testing::kEicar;
using testing::RunCommand;

constexpr char kMarker[] = "KX-CLAMD-TEST-MARKER";
constexpr char kAsNobody[] = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";

// Sends each command of its arguments after the first (the socket, or a
// TCP port on the loopback) on a connection of its own and prints the reply.
constexpr char kAskScript[] = R"(import socket, sys
for command in sys.argv[2:]:
    if sys.argv[1].isdigit():
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    else:
        s = socket.socket(socket.AF_UNIX)
        s.connect(sys.argv[1])
    s.sendall(command.encode() + b"\0")
    reply = b""
    while True:
        data = s.recv(4096)
        if not data:
            break
        reply += data
    print(reply.rstrip(b"\0").decode())
)";

// pyclamd over the socket (argument 1) and TCP (argument 2), then the files
// to ask about; prints each answer.
constexpr char kPyclamdScript[] = R"(import sys, pyclamd
clean, eicar, folder = sys.argv[3:6]
for cd in (pyclamd.ClamdUnixSocket(sys.argv[1]),
           pyclamd.ClamdNetworkSocket("127.0.0.1", int(sys.argv[2]))):
    print(cd.ping(), cd.version())
    print(cd.scan_file(clean), cd.scan_file(eicar))
    print(cd.scan_stream(b"just text"), cd.scan_stream(open(eicar, "rb").read()))
    print(cd.multiscan_file(folder))
)";

// miltertest's script: one message (its body the global `body`) through the
// milter at the global `socket`; prints the milter's answer at its end.
constexpr char kMilterScript[] = R"(conn = mt.connect("unix:" .. socket, 40, 0.25)
if conn == nil then error "no milter" end
assert(mt.conninfo(conn, "localhost", "127.0.0.1") == nil)
mt.macro(conn, SMFIC_MAIL, "i", "test-id")
assert(mt.mailfrom(conn, "a@example.com") == nil)
assert(mt.rcptto(conn, "b@example.com") == nil)
assert(mt.header(conn, "Subject", "test") == nil)
if ctype ~= nil then
  assert(mt.header(conn, "MIME-Version", "1.0") == nil)
  assert(mt.header(conn, "Content-Type", ctype) == nil)
end
assert(mt.bodystring(conn, body) == nil)
assert(mt.eom(conn) == nil)
local r = mt.getreply(conn)
if r == SMFIR_ACCEPT then print("accept")
elseif r == SMFIR_REJECT or r == SMFIR_REPLYCODE then print("reject")
else print("other") end
mt.disconnect(conn)
)";

// c-icap's modules, in the multiarch library folder.
const std::string kIcapModules = std::string("/usr/lib/") + KX_LIBRARY_ARCHITECTURE + "/c_icap";

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

class ClamdProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteRealCheckRules(install_.home_, kMarker, testing::TestKeys(),
                                 testing::kWhitelistKey);
    // Where nobody may reach the socket and the samples.
    public_ = install_.dir_.MakeDir("public");
    std::filesystem::permissions(install_.dir_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(public_, std::filesystem::perms(0755));
    socket_ = public_ + "/clamd.sock";
    eicar_ = install_.dir_.Write("public/eicar.com", kEicar);
    clean_ = install_.dir_.Write("public/clean.txt", "just text\n");
    secret_ = install_.dir_.Write("public/secret/eicar.com", kEicar);
    ::chmod(eicar_.c_str(), 0644);
    ::chmod(clean_.c_str(), 0644);
    ::chmod((public_ + "/secret").c_str(), 0700);
    client_config_ = install_.dir_.Write("public/clamd.conf", "LocalSocket " + socket_ + "\n");
    ::chmod(client_config_.c_str(), 0644);
    {
      // A port free a moment ago, for the service to take.
      platform::Socket probe = platform::Socket::NewTcp();
      probe.Bind("127.0.0.1", 0);
      probe.Listen();
      clamd_port_ = probe.LocalPort();
    }
    const std::string config = install_.WriteSettings(
        "stream_max_bytes = 100000\nmax_connections = 16\n[clamd]\nlocal_socket = " + socket_ +
            "\nport = " + std::to_string(clamd_port_) + "\n",
        true, testing::BuildDir() + "/advcheck.so");
    service_ =
        std::make_unique<testing::ServiceProcess>(config, install_.dir_.path() + "/stderr.txt");
    ASSERT_NE(service_->port(), 0) << service_->Stderr();
  }

  testing::ProgramRun Clamdscan(const std::string& options, const std::string& paths,
                                bool as_nobody = false) const {
    return RunCommand(std::string(as_nobody ? kAsNobody : "") +
                      "clamdscan --no-summary --config-file=" + Quoted(client_config_) + " " +
                      options + " " + paths);
  }

  // Sends `bytes` on the local socket and reads the reply to its end.
  std::string Raw(const std::string& bytes) const {
    platform::Socket socket = platform::Socket::ConnectLocal(socket_);
    socket.Send(bytes);
    std::string reply;
    char buffer[4096];
    while (size_t got = socket.Receive(buffer, sizeof buffer, 30000)) reply.append(buffer, got);
    return reply;
  }

  testing::Installation install_;
  std::unique_ptr<testing::ServiceProcess> service_;
  uint16_t clamd_port_ = 0;
  std::string public_, socket_, eicar_, clean_, secret_, client_config_;
};

TEST_F(ClamdProtocol, ClamdscanInEveryModeGetsClamdsLinesAndExitCodes) {
  for (const std::string mode : {"", "--fdpass", "--stream", "--multiscan", "--allmatch"}) {
    SCOPED_TRACE(mode);
    const testing::ProgramRun found = Clamdscan(mode, Quoted(eicar_));
    EXPECT_EQ(found.exit_code, 1) << found.out << found.err;
    EXPECT_EQ(found.out, eicar_ + ": EICAR-Test-File FOUND\n") << found.err;
    const testing::ProgramRun clean = Clamdscan(mode, Quoted(clean_));
    EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
    EXPECT_EQ(clean.out, clean_ + ": OK\n") << clean.err;
  }
  // A member found answers for its archive, by path and as a stream.
  const std::string tar = install_.dir_.Write(
      "public/docs.tar.gz",
      archives::testing::WriteTestArchive("ustar", "gzip", {{"docs/eicar.com", kEicar}}));
  ::chmod(tar.c_str(), 0644);
  for (const std::string mode : {"", "--stream"}) {
    const testing::ProgramRun member = Clamdscan(mode, Quoted(tar));
    EXPECT_EQ(member.exit_code, 1) << member.out << member.err;
    EXPECT_EQ(member.out, tar + ": EICAR-Test-File FOUND\n") << member.err;
  }
  // A folder is walked by the service: only what is found is named.
  const testing::ProgramRun folder = Clamdscan("--multiscan", Quoted(public_));
  EXPECT_EQ(folder.exit_code, 1) << folder.out << folder.err;
  EXPECT_NE(folder.out.find(eicar_ + ": EICAR-Test-File FOUND\n"), std::string::npos) << folder.out;
  EXPECT_EQ(folder.out.find("clean.txt"), std::string::npos) << folder.out;
}

TEST_F(ClamdProtocol, PyclamdOverTheSocketAndTcp) {
  const std::string script = install_.dir_.Write("pyclamd_ask.py", kPyclamdScript);
  const testing::ProgramRun run =
      RunCommand("/usr/bin/python3 " + script + " " + socket_ + " " + std::to_string(clamd_port_) +
                 " " + clean_ + " " + eicar_ + " " + public_ + "/secret");
  // The version, and the products of the rules in use.
  const std::string answers = "True KXFSSvc " + std::string(build_info::kVersion) + "/2\nNone {'" +
                              eicar_ +
                              "': ('FOUND', 'EICAR-Test-File')}\n"
                              "None {'stream': ('FOUND', 'EICAR-Test-File')}\n"
                              "{'" +
                              secret_ + "': ('FOUND', 'EICAR-Test-File')}\n";
  EXPECT_EQ(run.out, answers + answers) << run.err;
}

TEST_F(ClamdProtocol, ClamavMilterRejectsWhatTheRulesFind) {
  const std::string milter_socket = install_.dir_.path() + "/milter.sock";
  const std::string config = install_.dir_.Write(
      "milter.conf", "MilterSocket unix:" + milter_socket + "\nClamdSocket unix:" + socket_ +
                         "\nForeground yes\nUser root\nOnInfected Reject\nOnClean Accept\n"
                         "LogFile " +
                         install_.dir_.path() + "/milter.log\n");
  const std::string script = install_.dir_.Write("milter.lua", kMilterScript);
  const std::string ask = "miltertest -s " + script + " -D socket=" + milter_socket + " -D body=";
  // The rules' marker in the message's text, then only inside a base64
  // attachment (found when the part is opened as a member), then none.
  const std::string attachment =
      "--b\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n--b\r\n"
      "Content-Type: application/octet-stream; name=note.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n"
      // base64 of "hello " kMarker "\n"
      "aGVsbG8gS1gtQ0xBTUQtVEVTVC1NQVJLRVIK\r\n--b--\r\n";
  const testing::ProgramRun run =
      RunCommand("clamav-milter -c " + config + " & milter=$!; " + ask +
                 Quoted(std::string("hello ") + kMarker) + "; " + ask + Quoted(attachment) +
                 " -D ctype='multipart/mixed; boundary=b'; " + ask +
                 "'just text'; kill $milter; wait $milter");
  EXPECT_EQ(run.out, "reject\nreject\naccept\n") << run.err;
}

TEST_F(ClamdProtocol, CIcapVirusScanBlocksAnEicarBody) {
  const std::string dir = install_.dir_.path();
  uint16_t icap_port = 0;
  {
    platform::Socket probe = platform::Socket::NewTcp();
    probe.Bind("127.0.0.1", 0);
    probe.Listen();
    icap_port = probe.LocalPort();
  }
  const std::string config = install_.dir_.Write(
      "c-icap.conf",
      "PidFile " + dir + "/c-icap.pid\nCommandsSocket " + dir + "/c-icap.ctl\nPort 127.0.0.1:" +
          std::to_string(icap_port) + "\nStartServers 1\nMaxServers 1\nTmpDir " + dir +
          "\nServerLog " + dir + "/icap-server.log\nAccessLog " + dir +
          "/icap-access.log\nModulesDir " + kIcapModules + "\nServicesDir " + kIcapModules +
          "\n"
          "TemplateDir /usr/share/c_icap/templates/\nLoadMagicFile /etc/c-icap/c-icap.magic\n"
          "Module common clamd_mod.so\nclamd_mod.ClamdSocket " +
          socket_ +
          "\nService antivirus_module virus_scan.so\n"
          "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE\nvirus_scan.DefaultEngine "
          "clamd\n");
  const std::string found = install_.dir_.Write("eicar.body", kEicar);
  const std::string clean = install_.dir_.Write("clean.html", "<p>just text</p>\n");
  const std::string ask = "c-icap-client -i 127.0.0.1 -p " + std::to_string(icap_port) +
                          " -s virus_scan -resp http://example.com/x -nopreview -v -f ";
  const testing::ProgramRun run =
      RunCommand("c-icap -N -f " + config + " & icap=$!; for i in $(seq 50); do " + ask + clean +
                 " >/dev/null 2>&1 && break; sleep 0.1; done; " + ask + found + " 2>&1; echo ==; " +
                 ask + clean + " 2>&1; kill $icap; wait $icap");
  const size_t split = run.out.find("\n==\n");
  ASSERT_NE(split, std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.substr(0, split).find("X-Infection-Found"), std::string::npos) << run.out;
  EXPECT_NE(run.out.substr(split).find("204"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(split).find("X-Infection-Found"), std::string::npos) << run.out;
}

TEST_F(ClamdProtocol, NobodyKeepsItsOwnRights) {
  // What nobody opened itself is answered.
  const testing::ProgramRun passed = Clamdscan("--fdpass", Quoted(eicar_), true);
  EXPECT_EQ(passed.exit_code, 1) << passed.out << passed.err;
  // As root the file in the root-only folder is found; as nobody it is
  // answered as a missing file, and a folder walk skips the folder nobody
  // cannot search.
  EXPECT_EQ(Raw("zSCAN " + secret_ + std::string(1, '\0')),
            secret_ + ": EICAR-Test-File FOUND" + std::string(1, '\0'));
  const std::string ask = install_.dir_.Write("public/ask.py", kAskScript);
  ::chmod(ask.c_str(), 0644);
  const testing::ProgramRun as_nobody = RunCommand(
      std::string(kAsNobody) + "/usr/bin/python3 " + ask + " " + socket_ + " " +
      Quoted("zSCAN " + secret_) + " " + Quoted("zSCAN " + public_) + " zSHUTDOWN zRELOAD");
  EXPECT_EQ(as_nobody.out,
            secret_ + ": File path check failure: No such file or directory. ERROR\n" + eicar_ +
                ": EICAR-Test-File FOUND\n"
                "SHUTDOWN: only root and the service's own user may send this command ERROR\n"
                "RELOAD: only root and the service's own user may send this command ERROR\n")
      << as_nobody.err;
  // Over TCP the connection's owner is the caller.
  const testing::ProgramRun over_tcp = RunCommand(
      std::string(kAsNobody) + "/usr/bin/python3 " + ask + " " + std::to_string(clamd_port_) + " " +
      Quoted("zSCAN " + secret_) + " " + Quoted("zSCAN " + eicar_) + " zSHUTDOWN");
  EXPECT_EQ(over_tcp.out,
            secret_ + ": File path check failure: No such file or directory. ERROR\n" + eicar_ +
                ": EICAR-Test-File FOUND\n"
                "SHUTDOWN: only root and the service's own user may send this command ERROR\n")
      << over_tcp.err;
}

TEST_F(ClamdProtocol, SessionsAndMalformedInput) {
  const std::string nul(1, '\0');
  const std::string eicar = kEicar;
  EXPECT_EQ(Raw("zPING" + nul), "PONG" + nul);
  EXPECT_EQ(Raw("PING\n"), "PONG\n");
  EXPECT_EQ(Raw("nBOGUS\n"), "UNKNOWN COMMAND\n");
  EXPECT_TRUE(Raw("nVERSIONCOMMANDS\n")
                  .ends_with("| COMMANDS: SCAN CONTSCAN MULTISCAN "
                             "ALLMATCHSCAN INSTREAM FILDES VERSION "
                             "VERSIONCOMMANDS PING STATS IDSESSION END RELOAD "
                             "SHUTDOWN\n"));
  const std::string stats = Raw("zSTATS" + nul);
  EXPECT_TRUE(stats.starts_with("POOLS: 1\n") && stats.ends_with("END" + nul)) << stats;
  // What clamd refuses inside a session is refused, and the session ends.
  EXPECT_EQ(Raw("zIDSESSION" + nul + "zCONTSCAN " + clean_ + nul + "zPING" + nul),
            "1: CONTSCAN Command invalid inside IDSESSION ERROR" + nul);
  // A session: replies numbered, an INSTREAM among them, to END.
  const std::string stream = "zINSTREAM" + nul + web::clamd::ChunkPrefix(5) + eicar.substr(0, 5) +
                             web::clamd::ChunkPrefix(static_cast<uint32_t>(eicar.size() - 5)) +
                             eicar.substr(5) + web::clamd::ChunkPrefix(0);
  EXPECT_EQ(Raw("nIDSESSION\nnPING\n" + stream + "zSCAN " + clean_ + nul + "nEND\n"),
            "1: PONG\n2: stream: EICAR-Test-File FOUND" + nul + "3: " + clean_ + ": OK" + nul);
  // A long session: every command answered, numbered in order.
  {
    std::string session = "nIDSESSION\n";
    std::string replies;
    for (int i = 1; i <= 10000; ++i) {
      session += "nPING\n";
      replies += std::to_string(i) + ": PONG\n";
    }
    EXPECT_EQ(Raw(session + "nEND\n"), replies);
  }
  // Past the stream limit, announced or sent: an error, and the connection
  // closes.
  EXPECT_EQ(Raw("zINSTREAM" + nul + web::clamd::ChunkPrefix(200000)),
            "INSTREAM size limit exceeded (the limit of [service] stream_max_bytes) ERROR" + nul);
  // A chunk longer than announced: its extra bytes read as a length.
  EXPECT_EQ(Raw("zINSTREAM" + nul + web::clamd::ChunkPrefix(2) + "ab" + "ZZZZZZZZ"),
            "INSTREAM size limit exceeded (the limit of [service] stream_max_bytes) ERROR" + nul);
  // A client that stops mid-chunk: the stream is cut short.
  {
    platform::Socket socket = platform::Socket::ConnectLocal(socket_);
    socket.Send("zINSTREAM" + nul + web::clamd::ChunkPrefix(100) + "abc");
    socket.ShutdownSend();
    std::string reply;
    char buffer[4096];
    while (size_t got = socket.Receive(buffer, sizeof buffer, 30000)) reply.append(buffer, got);
    EXPECT_EQ(reply, "INSTREAM stream cut short or stalled ERROR" + nul);
  }
  // Connections are counted among the service's, and one that waits for
  // its next command gives way to a newer one when every place is taken.
  {
    std::vector<platform::Socket> held;
    char buffer[64];
    for (int i = 0; i < 16; ++i) {
      // Sessions kept open, each answered once: every place is taken.
      held.push_back(platform::Socket::ConnectLocal(socket_));
      held.back().Send("nIDSESSION\nnPING\n");
      EXPECT_EQ(std::string(buffer, held.back().Receive(buffer, sizeof buffer, 30000)),
                "1: PONG\n");
    }
    // A session that answers moves to the back: the oldest idle one goes.
    const auto ping = [&](size_t k) {
      held[k].Send("nPING\n");
      return std::string(buffer, held[k].Receive(buffer, sizeof buffer, 30000));
    };
    // An HTTP request closes the oldest session; the others go on.
    EXPECT_EQ(RunCommand("curl -s http://127.0.0.1:" + std::to_string(service_->port()) + "/stats")
                  .out.substr(0, 6),
              "files=");
    EXPECT_EQ(ping(0), "") << "the oldest made room";
    EXPECT_EQ(ping(1), "2: PONG\n");
    // So does a clamd connection, once every place is taken again: the
    // oldest is now held[2].
    // (the HTTP connection's place is given back as its thread ends)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held[0] = platform::Socket::ConnectLocal(socket_);
    held[0].Send("nIDSESSION\n");
    EXPECT_EQ(ping(0), "1: PONG\n");
    EXPECT_EQ(Raw("zPING" + nul), "PONG" + nul);
    EXPECT_EQ(ping(2), "") << "the next oldest made room";
    EXPECT_EQ(ping(3), "2: PONG\n");
  }
  // The HTTP side is served all the while.
  EXPECT_EQ(RunCommand("curl -s http://127.0.0.1:" + std::to_string(service_->port()) + "/stats")
                .out.substr(0, 6),
            "files=");
}

}  // namespace
}  // namespace kx
