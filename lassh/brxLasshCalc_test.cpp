#include "lassh/brxLasshCalc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digests/ascii.h"
#include "digests/digests.h"

namespace kx::lassh {
namespace {

using platform::NameValueList;

// The code the composed text must hash to.
std::string CodeOfText(std::string_view composed) {
  return digests::AsciiUpper(digests::DigestToHex(digests::DigestStringMD5(composed)));
}

const std::string kMask = "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";

struct CompositionCase {
  const char* kind;
  std::vector<std::string> fields;
  std::string composed;
};

// Each kind's composition, with the edge cases of the normalisations it uses.
const CompositionCase kCompositions[] = {
    // startup: every field trimmed (bytes up to 32), then upper-cased.
    {"startup", {}, "YWL0H"},
    {"startup",
     {"Value=  updater\t", "location=hkcu", "CommandLine= c:\\u.exe \r\n", "Filesize=-5",
      "MD5= 00ff "},
     "UPDATERYHKCUWC:\\U.EXEL-5H00FF"},
    {"startup", {"Value=\x01\xA0x\xE4\x1F"}, "\xA0X\xE4YWL0H"},  // high bytes are no blanks
    // dpf: hive in front of the collapsed key; GUID and captions keep case.
    {"dpf",
     {"GUID={aB}", "RegistryKey=\\Software\\Dist\\PE_x_y", "Filename=c:\\a.ocx",
      "CaptionDPF=Tom & Jerry+", "CaptionCLSID=l1\r\nl2", "Filesize=10", "MD5=ab"},
     "{aB}GHKEY_LOCAL_MACHINE\\SOFTWARE\\DIST\\YBC:\\A.OCXLTom  JerryYl1l2Q10OAB"},
    {"dpf", {"RegistryKey=\\k\\PE_xy"}, "GHKEY_LOCAL_MACHINE\\K\\XYBLYQ0O"},  // no "_" after
    {"dpf", {"RegistryKey=\\k\\PE__y_z"}, "GHKEY_LOCAL_MACHINE\\K\\Y_ZBLYQ0O"},
    {"dpf", {"RegistryKey=\\k\\pe_x_y"}, "GHKEY_LOCAL_MACHINE\\K\\PE_X_YBLYQ0O"},  // case counts
    {"dpf", {"RegistryKey=\\PE_a_b\\PE_c_d"}, "GHKEY_LOCAL_MACHINE\\B\\PE_C_DBLYQ0O"},
    {"dpf", {"RegistryKey=PE_x_y"}, "GHKEY_LOCAL_MACHINEPE_X_YBLYQ0O"},  // needs the backslash
    // Strip: "&" and "+" first, then CR LF pairs in one pass; lone CR, LF stay.
    {"dpf",
     {"CaptionDPF=a\rb\nc\n\rd", "CaptionCLSID=\r&\n|\r\r\n\n"},
     "GHKEY_LOCAL_MACHINEBLa\rb\nc\n\rdY|\r\nQ0O"},
    // bho: like dpf without hive and collapse.
    {"bho",
     {"GUID={aB}", "RegistryKey=\\k\\PE_x_y", "Filename=b.dll", "CaptionBHO=x+y", "CaptionCLSID=&Q",
      "Filesize=$10", "MD5=cd"},
     "{aB}G\\K\\PE_X_YBB.DLLLxyYQQ16OCD"},
    // lsp: a braced GUID is masked.
    {"lsp",
     {"Description=MSAFD Tcpip {e70f1aa0-ab8b-11cf-8ca3-00805f48a192}", "GUID={guid}",
      "Filename=mswsock.dll", "Filesize=7", "MD5=ef"},
     "MSAFD TCPIP {" + kMask + "}V{GUID}IMSWSOCK.DLLN7KEF"},
    {"lsp", {"Description=x{abc}"}, "X{ABC}VIN0K"},
    {"lsp", {"Description=}" + std::string(36, 'a') + "{"}, "}" + std::string(36, 'A') + "{VIN0K"},
    {"lsp",
     {"Description={ab}{" + std::string(36, 'a') + "}"},  // only the first braces count
     "{AB}{" + std::string(36, 'A') + "}VIN0K"},
    // Without "{", a "}" as 37th character masks the 36 characters before it.
    {"lsp", {"Description=" + std::string(36, 'a') + "}z"}, kMask + "}ZVIN0K"},
    // task: only the file name of the job file.
    {"task",
     {"JobFile=C:\\Tasks\\a.job", "Parameters=-q", "ExecDir=c:\\w", "Filename=t.exe",
      "Comment=nightly", "Filesize=1", "MD5=aa"},
     "A.JOBJ-QPC:\\WXT.EXEUNIGHTLYI1FAA"},
    {"task", {"JobFile=C:a.job"}, "A.JOBJPXUI0F"},
    {"task", {"JobFile=a.job"}, "A.JOBJPXUI0F"},
    {"task", {"JobFile=C:\\Tasks\\"}, "JPXUI0F"},
    // service: display name and description stripped, all upper-cased.
    {"service",
     {"RegistryKey=\\svc", "DisplayName=Foo & Bar+\r\n", "Description=a\r\nb", "ObjectName=ls",
      "Filename=s.exe", "Filesize=2", "MD5=bb"},
     "\\SVCOFOO  BARXABRLSHS.EXEL2UBB"},
    // Filesize: 32-bit integer, 0 when it does not convert.
    {"startup", {"Filesize=2147483648"}, "YWL0H"},
    {"startup", {"Filesize=12abc"}, "YWL0H"},
    {"startup", {"Filesize=-2147483648"}, "YWL-2147483648H"},
    {"startup", {"Filesize= 0x1F"}, "YWL31H"},
};

TEST(LasshCalc, ComposesEachKind) {
  for (const auto& c : kCompositions) {
    SCOPED_TRACE(std::string(c.kind) + ": " + c.composed);
    const NameValueList fields(c.fields);
    const std::string expected = CodeOfText(c.composed);
    EXPECT_EQ(CalculateLasshCode(c.kind, fields), expected);
    EXPECT_EQ(LasshCalculator(LasshKindFromName(c.kind))(fields), expected);
  }
}

TEST(LasshCalc, CodeIsUpperCaseMd5OfTheComposedText) {
  // Independently computed: MD5("YWL0H") and of the trimmed startup case.
  EXPECT_EQ(CalculateLasshCode("startup", NameValueList()), "3574840D37EDE09DC2D888DE45134757");
  EXPECT_EQ(TLASSHRegistryStartup::CalculateFromFields("Updater", "hkcu", "c:\\u.exe", -5, "00ff"),
            "569182A6C9B597F64098C56D3F13F2FF");
}

TEST(LasshCalc, ClassMethodsAgreeWithTheKindTable) {
  // CalculateFromFields takes the size as 64 bits; only Calculate narrows.
  EXPECT_EQ(TLASSHRegistryStartup::CalculateFromFields("", "", "", 5000000000, ""),
            CodeOfText("YWL5000000000H"));
  EXPECT_EQ(TLASSHCodeStorageDB::CalculateFromFields("g", "\\k\\PE_1_2", "f", "c", "d", 3, "m"),
            CodeOfText("gGHKEY_LOCAL_MACHINE\\K\\2BFLcYdQ3OM"));
  EXPECT_EQ(TLASSHIEPlugin::CalculateFromFields("g", "k", "f", "c", "d", 3, "m"),
            CodeOfText("gGKBFLcYdQ3OM"));
  EXPECT_EQ(TLASSHLayeredServiceProvider::CalculateFromFields("d", "g", "f", 3, "m"),
            CodeOfText("DVGIFN3KM"));
  EXPECT_EQ(TLASSHScheduledTask::CalculateFromFields("j", "p", "e", "f", "c", 3, "m"),
            CodeOfText("JJPPEXFUCI3FM"));
  EXPECT_EQ(TLASSHSystemService::CalculateFromFields("k", "d", "s", "o", "f", 3, "m"),
            CodeOfText("KODXSROHFL3UM"));
  const NameValueList service({"RegistryKey=k", "DisplayName=d", "Description=s", "ObjectName=o",
                               "Filename=f", "Filesize=3", "MD5=m"});
  EXPECT_EQ(TLASSHSystemService::Calculate(service), CodeOfText("KODXSROHFL3UM"));
}

TEST(LasshCalc, NormalisationsMakeCodesStableOrDistinct) {
  auto bho = [](const char* guid, const char* caption) {
    return CalculateLasshCode(
        "bho", NameValueList({std::string("GUID=") + guid, std::string("CaptionBHO=") + caption}));
  };
  EXPECT_NE(bho("{ab}", "x"), bho("{AB}", "x"));
  EXPECT_NE(bho("{ab}", "x"), bho("{ab}", "X"));

  auto lsp = [](const char* guid) {
    return CalculateLasshCode("lsp",
                              NameValueList({std::string("Description=Provider {") + guid + "}"}));
  };
  EXPECT_EQ(lsp("e70f1aa0-ab8b-11cf-8ca3-00805f48a192"),
            lsp("00000000-0000-0000-0000-000000000000"));

  auto task = [](const char* job) {
    return CalculateLasshCode("task", NameValueList({std::string("JobFile=") + job, "Filename=x"}));
  };
  EXPECT_EQ(task("C:\\Tasks\\a.job"), task("D:\\Other\\a.job"));

  EXPECT_EQ(CalculateLasshCode("startup", NameValueList({"Value=  Run "})),
            CalculateLasshCode("startup", NameValueList({"Value=run"})));
}

TEST(LasshCalc, KindNamesMatchExactly) {
  for (const char* name : {"", "Startup", "STARTUP", "startup ", "dpf2", "none"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LasshKindFromName(name), LasshKind::kNone);
    EXPECT_EQ(CalculateLasshCode(name, NameValueList({"Value=x"})), "");
  }
  EXPECT_EQ(LasshCalculator(LasshKind::kNone), nullptr);
  for (const LasshKind kind : {LasshKind::kDpf, LasshKind::kBho, LasshKind::kLsp, LasshKind::kTask,
                               LasshKind::kService, LasshKind::kStartup}) {
    EXPECT_EQ(LasshKindFromName(LasshKindName(kind)), kind);
  }
  const auto startup = LasshFieldNames(LasshKind::kStartup);
  EXPECT_EQ(std::vector<std::string_view>(startup.begin(), startup.end()),
            (std::vector<std::string_view>{"Value", "Location", "CommandLine", "Filesize", "MD5"}));
  EXPECT_TRUE(LasshFieldNames(LasshKind::kNone).empty());
}

}  // namespace
}  // namespace kx::lassh
