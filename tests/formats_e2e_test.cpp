// What is no archive but carries files (mail, compound documents, PDF, RTF,
// help files, compressed files) end to end: the service with the real
// check library, its MD5 rule on EICAR and its content rule on a marker
// text, the samples made by other tools (archives/testdata/formats, and
// marker/ there: the same samples around the marker text), asked about
// through asscan, asscanstream, a batch and kxtool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/real_check_rules.h"
#include "tests/support/service_process.h"
#include "tests/test_installation.h"
#include "web/batch_client.h"
#include "web/scan_client.h"

namespace kx {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

std::string ReadSample(const std::string& name) {
  std::ifstream in(std::string(KX_FORMATS_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The reply without its level (the rule's on the member's own name, as in
// archives) and its scantook (the moment's).
std::string Stable(std::string body) {
  for (const char* key : {"level=", "scantook="}) {
    const size_t at = body.find(key);
    if (at != std::string::npos) body.erase(at, body.find("\r\n", at) + 2 - at);
  }
  return body;
}

struct Sample {
  std::string file;
  std::vector<std::string> members;  // the chain, outermost first
};

// Each sample by the chain that leads to the file it carries; the marker
// set has the same chains.
const std::vector<Sample> kSamples = {
    {"invoice.eml", {"invoice.com"}},
    {"uuencoded.eml", {"1/payload.com"}},
    {"mpack.eml", {"payload.com"}},
    {"inbox.mbox", {"message 2/invoice.com"}},
    {"forward.eml", {"2.eml", "invoice.com"}},
    {"embedded.doc", {"ObjectPool/_1/Ole10Native/payload.com"}},
    {"macro.doc", {"Macros/VBA/Module1.vba"}},
    {"slides.ppt", {"PowerPoint Document/object 1", "Ole10Native/payload.com"}},
    {"attached.pdf", {"invoice.com"}},
    {"protected.pdf", {"invoice.com"}},
    {"payload.com_", {"data"}},
    {"help.chm", {"/payload.com"}},
    {"objects.rtf", {"object 1/payload.com"}},
    {"winmail.dat", {"payload.com"}},
    {"binhex.eml", {"payload.hqx", "payload.com"}},
    {"contract.eml", {"contract.doc", "ObjectPool/_1/Ole10Native/payload.com"}},
};

const std::string kEicarRule =
    "result=1\r\nstatus=infected\r\nproduct=EICAR-Test-File\r\ndescription=EICAR test file\r\n"
    "category=\r\nruleid=00E1CA00\r\n";
const std::string kMarkerRule =
    "result=1\r\nstatus=infected\r\nproduct=Test.Marker\r\ndescription=Marker\r\n"
    "category=\r\nruleid=00000AAA\r\n";

class FormatsScan : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteRealCheckRules(install_.home_, "KX-FORMATS-TEST-MARKER", testing::TestKeys(),
                                 testing::kWhitelistKey);
  }

  void Start(const std::string& archives_section = "") {
    const std::string config = install_.WriteSettings("\n[archives]\n" + archives_section + "\n",
                                                      true, testing::BuildDir() + "/advcheck.so");
    service_ = std::make_unique<testing::ServiceProcess>(
        config, install_.dir_.path() + "/stderr" + std::to_string(++started_) + ".txt");
    ASSERT_NE(service_->port(), 0) << service_->Stderr();
  }

  web::ScanClient Client() const { return web::ScanClient("127.0.0.1", service_->port(), 60000); }

  std::string Stream(const std::string& name, const std::string& bytes) const {
    size_t at = 0;
    return Client()
        .Post("/asscanstream?filename=" + name, bytes.size(),
              [&](char* buffer, size_t capacity) {
                const size_t n = std::min(capacity, bytes.size() - at);
                bytes.copy(buffer, n, at);
                at += n;
                return n;
              })
        .body;
  }

  testing::Installation install_;
  std::unique_ptr<testing::ServiceProcess> service_;
  int started_ = 0;
};

TEST_F(FormatsScan, BothRulesFindTheInnerFileOfEveryFormatWithItsChainEveryWay) {
  Start();
  for (const std::string set : {"", "marker/"}) {
    SCOPED_TRACE(set.empty() ? "EICAR by MD5" : "marker by content");
    const std::string& rule = set.empty() ? kEicarRule : kMarkerRule;
    std::vector<std::string> paths;
    for (const Sample& s : kSamples) {
      // Under a name that says nothing: the content chooses the decoder.
      paths.push_back(
          install_.dir_.Write("samples/" + set + s.file + ".bin", ReadSample(set + s.file)));
    }
    std::vector<std::string> singles;
    for (size_t i = 0; i < kSamples.size(); ++i) {
      SCOPED_TRACE(kSamples[i].file);
      std::string members;
      for (const std::string& m : kSamples[i].members) members += "member=" + m + "\r\n";
      const std::string body = Stable(Client().Get("/asscan?filename=" + paths[i]).body);
      EXPECT_EQ(body, rule + "filename=" + paths[i] + "\r\n" + members);
      singles.push_back(body);
      // The same bytes streamed get the same answer.
      EXPECT_EQ(Stable(Stream(paths[i], ReadSample(set + kSamples[i].file))), body);
    }
    // A batch answers each as its single scan does.
    std::map<uint64_t, Lines> batch;
    web::BatchClient("127.0.0.1", service_->port(), 60000)
        .Scan(
            "asscan", 4,
            [&](const web::BatchClient::Send& send) {
              for (const std::string& path : paths) send(path);
            },
            [&](const web::BatchRecordReader::Record& record) {
              batch[record.index] = record.lines;
            });
    ASSERT_EQ(batch.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(kSamples[i].file);
      Lines lines = batch.at(i);
      std::erase_if(lines,
                    [](const auto& l) { return l.first == "scantook" || l.first == "level"; });
      EXPECT_EQ(lines, web::ParseReplyLines(singles[i]));
    }
    // kxtool names the chain after the file, by path and streamed.
    const std::string product =
        set.empty() ? ": infected EICAR-Test-File [00E1CA00]" : ": infected Test.Marker [00000AAA]";
    for (const std::string stream : {"", "--stream "}) {
      std::string arguments;
      for (const std::string& path : paths) arguments += " '" + path + "'";
      const testing::ProgramRun run = testing::RunKxtool(
          "scan --port " + std::to_string(service_->port()) + " asscan " + stream + arguments);
      EXPECT_EQ(run.exit_code, 1) << run.err;
      for (size_t i = 0; i < paths.size(); ++i) {
        std::string chain = paths[i];
        for (const std::string& m : kSamples[i].members) chain += " > " + m;
        EXPECT_NE(run.out.find(chain + product), std::string::npos) << stream << chain << run.out;
      }
    }
    // "/log" names each chain as the reply does.
    const std::string log = Client().Get("/log").body;
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string chain = paths[i];
      for (const std::string& m : kSamples[i].members) chain += " > " + m;
      EXPECT_NE(log.find("] Infected: " + chain + " ("), std::string::npos) << chain;
    }
  }
}

// libytnef prints a line for each fault of a damaged winmail.dat on
// standard output: the service sends that nowhere, and answers.
TEST_F(FormatsScan, ALibrarysLinesOnStandardOutputGoNowhere) {
  Start();
  const std::string damaged =
      install_.dir_.Write("samples/damaged.dat",
                          ReadSample("../../fuzz/corpus/tnef_decode_fuzz/oversize-attachment.dat"));
  const std::string body = Stable(Client().Get("/asscan?filename=" + damaged).body);
  EXPECT_NE(body.find("skipped=payload.com (damaged archive: attachment larger than the file)"),
            std::string::npos)
      << body;
  char target[256] = {};
  const std::string link = "/proc/" + std::to_string(service_->pid()) + "/fd/1";
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
}

}  // namespace
}  // namespace kx
