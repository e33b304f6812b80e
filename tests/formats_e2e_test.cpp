// asscan of what is no archive but carries files (mail, compound documents,
// PDF) end to end: the service with the real check library and an MD5 rule
// on EICAR, the samples made by other tools (archives/testdata/formats).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/real_check_rules.h"
#include "tests/support/service_process.h"
#include "tests/test_installation.h"
#include "web/scan_client.h"

namespace kx {
namespace {

const std::string kEicarRule =
    "result=1\r\nstatus=infected\r\nproduct=EICAR-Test-File\r\ndescription=EICAR test file\r\n"
    "category=\r\nruleid=00E1CA00\r\n";

std::string ReadSample(const std::string& name) {
  std::ifstream in(std::string(KX_FORMATS_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(FormatsScan, EicarInsideEveryFormatIsFoundWithItsChain) {
  testing::Installation install;
  testing::WriteRealCheckRules(install.home_, "KX-FORMATS-TEST-MARKER", testing::TestKeys(),
                               testing::kWhitelistKey);
  const std::string config =
      install.WriteSettings("\n[archives]\n", true, testing::BuildDir() + "/advcheck.so");
  testing::ServiceProcess service(config, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();
  struct Case {
    std::string sample;
    std::string members;  // the member= lines
  };
  const std::vector<Case> cases = {
      {"invoice.eml", "member=invoice.com\r\n"},
      {"uuencoded.eml", "member=1/payload.com\r\n"},
      {"inbox.mbox", "member=message 2/invoice.com\r\n"},
      {"forward.eml", "member=2.eml\r\nmember=invoice.com\r\n"},
      {"embedded.doc", "member=ObjectPool/_1/Ole10Native/payload.com\r\n"},
      {"attached.pdf", "member=invoice.com\r\n"},
      {"payload.com_", "member=data\r\n"},
      {"help.chm", "member=/payload.com\r\n"},
      {"objects.rtf", "member=object 1/payload.com\r\n"},
      {"winmail.dat", "member=payload.com\r\n"},
      {"binhex.eml", "member=payload.hqx\r\nmember=payload.com\r\n"},
      {"contract.eml", "member=contract.doc\r\nmember=ObjectPool/_1/Ole10Native/payload.com\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    // Under a name that says nothing: the content chooses the decoder.
    const std::string path = install.dir_.Write("samples/" + c.sample + ".bin", ReadSample(c.sample));
    std::string body = web::ScanClient("127.0.0.1", service.port(), 60000)
                           .Get("/asscan?filename=" + path)
                           .body;
    // The level is the rule's on the member's own name, as in archives.
    const size_t level = body.find("level=");
    if (level != std::string::npos) body.erase(level, body.find("\r\n", level) + 2 - level);
    const size_t took = body.rfind("scantook=");
    ASSERT_NE(took, std::string::npos) << body;
    EXPECT_EQ(body.substr(0, took), kEicarRule + "filename=" + path + "\r\n" + c.members);
  }
}

}  // namespace
}  // namespace kx
