// The decoders through the walker: samples made by other tools (see
// testdata/formats/make_samples.sh), each member named as the format names
// it and counted against the walk's limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archives/archive_walker.h"
#include "archives/decoder.h"
#include "archives/test_archive_writer.h"
#include "archives/vba_project.h"
#include "platform/anonymous_file.h"

#include <unistd.h>
#include <zlib.h>

namespace kx::archives {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Sample(const std::string& name) {
  return std::string(KX_ARCHIVES_TESTDATA) + "/formats/" + name;
}

struct Seen {
  std::vector<std::string> chains;       // "a > b"
  std::vector<std::string> bytes;        // each member's
  std::vector<std::string> not_scanned;  // "chain (reason)"
};

std::string Joined(const std::vector<std::string>& chain) {
  std::string s;
  for (const std::string& name : chain) s += (s.empty() ? "" : " > ") + name;
  return s;
}

Seen WalkSample(const std::string& path, ArchiveLimits limits = {}) {
  Seen seen;
  ArchiveWalker walker(limits);
  walker.WalkPath(
      path,
      [&](const Member& m) {
        seen.chains.push_back(Joined(m.chain));
        seen.bytes.push_back(std::string(m.File().View()));
        return VisitAnswer::kContinue;
      },
      [&](const NotScanned& n) {
        seen.not_scanned.push_back(Joined(n.chain) + " (" + n.reason + ")");
      });
  return seen;
}

TEST(MailDecoder, PartsAreMembersByFileNameOrNumber) {
  struct Case {
    std::string sample;
    std::vector<std::string> chains;
  };
  const std::vector<Case> cases = {
      {"invoice.eml", {"1", "invoice.com"}},
      {"note.eml", {"1"}},
      {"forward.eml", {"1", "2.eml", "2.eml > 1", "2.eml > invoice.com"}},
      {"inbox.mbox", {"message 1/1", "message 2/1", "message 2/invoice.com"}},
      {"uuencoded.eml", {"1", "1/payload.com"}},
      {"mpack.eml", {"payload.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const Seen seen = WalkSample(Sample(c.sample));
    EXPECT_EQ(seen.chains, c.chains);
    EXPECT_THAT(seen.not_scanned, ElementsAre());
  }
  // base64 and uuencode undone to the file itself; quoted-printable too.
  EXPECT_EQ(WalkSample(Sample("invoice.eml")).bytes[1], testing::kEicar);
  EXPECT_EQ(WalkSample(Sample("uuencoded.eml")).bytes[1], testing::kEicar);
  EXPECT_THAT(WalkSample(Sample("note.eml")).bytes[0], HasSubstr(std::string(100, 'x')));
}

TEST(MailDecoder, LimitsCountDecodedMembers) {
  ArchiveLimits small;
  small.max_file_size = 40;  // the body (34 bytes) passes, EICAR (68) does not
  EXPECT_THAT(WalkSample(Sample("invoice.eml"), small).not_scanned,
              ElementsAre("invoice.com (file size limit 40)"));
  ArchiveLimits few;
  few.max_files = 2;
  const Seen seen = WalkSample(Sample("inbox.mbox"), few);
  EXPECT_THAT(seen.chains, ElementsAre("message 1/1", "message 2/1"));
  EXPECT_THAT(seen.not_scanned, ElementsAre("message 2/invoice.com (member limit 2)"));
  ArchiveLimits shallow;
  shallow.max_depth = 1;
  EXPECT_THAT(WalkSample(Sample("forward.eml"), shallow).not_scanned,
              ElementsAre("2.eml (depth limit 1)"));
}

TEST(MailDecoder, SniffTakesMailAndLeavesTextAlone) {
  const auto mail = [](std::string_view head) {
    const Decoder* d = FindDecoder(head);
    return d != nullptr && d->name == "mail";
  };
  EXPECT_TRUE(mail("From: a@b\r\nSubject: x\r\n\r\nbody"));
  EXPECT_TRUE(mail("Received: from x\n\tby y\nX-Spam: no\nDate: today\n"));
  EXPECT_TRUE(mail("From MAILER-DAEMON Mon Jan  4 2027\nFrom: a\n"));
  EXPECT_TRUE(mail("begin 644 x.exe\nM...\n"));
  EXPECT_FALSE(mail("Subject: only one header\n\nbody\n"));
  EXPECT_FALSE(mail("name: x\nversion: 2\ndate: now\n"));
  EXPECT_FALSE(mail("plain text\nFrom: a\nTo: b\n"));
  EXPECT_FALSE(mail("begin 99 x\n"));
  EXPECT_EQ(FindDecoder("PK\x03\x04")->name, "libarchive");
  EXPECT_EQ(FindDecoder("hello"), nullptr);
}

TEST(MailDecoder, NestedBeyondTheDepthLimitIsAnsweredAtOnce) {
  // A message forwarded inside itself 1000 times: the walk stops at the
  // depth limit, it does not parse 1000 levels.
  std::string message = "From: a\nTo: b\nSubject: x\n\nhello\n";
  for (int i = 0; i < 1000; ++i) {
    message = "From: a\nTo: b\nMIME-Version: 1.0\nContent-Type: message/rfc822\n\n" + message;
  }
  Seen seen;
  ArchiveWalker walker(ArchiveLimits{});
  walker.Walk(
      message, "bomb.eml", walker.SelectBytes(message, "bomb.eml"),
      [&](const Member&) { return VisitAnswer::kContinue; },
      [&](const NotScanned& n) { seen.not_scanned.push_back(n.reason); });
  EXPECT_THAT(seen.not_scanned, Contains("depth limit 17"));
}

TEST(Ole2Decoder, StreamsAreMembersAndAPackageGivesItsFile) {
  const Seen seen = WalkSample(Sample("embedded.doc"));
  // The wrapped file before its wrapper: a rule that matches both names
  // the file.
  EXPECT_THAT(seen.chains, ElementsAre("ObjectPool/_1/Ole10Native/payload.com",
                                       "ObjectPool/_1/Ole10Native", "WordDocument"));
  EXPECT_EQ(seen.bytes[0], testing::kEicar);
  EXPECT_THAT(seen.not_scanned, ElementsAre());
  // A VBA module's source, decompressed from its offset in the stream.
  const Seen macro = WalkSample(Sample("macro.doc"));
  EXPECT_THAT(macro.chains,
              ElementsAre("Macros/VBA/dir", "Macros/VBA/Module1", "Macros/VBA/_VBA_PROJECT",
                          "Macros/VBA/Module1.vba", "WordDocument"));
  EXPECT_EQ(macro.bytes[3], testing::kEicar);
  // A slide show's embedded object: its compound file inflated, opened.
  EXPECT_THAT(WalkSample(Sample("slides.ppt")).chains,
              ElementsAre("Current User", "PowerPoint Document", "PowerPoint Document/object 1",
                          "PowerPoint Document/object 1 > Ole10Native/payload.com",
                          "PowerPoint Document/object 1 > Ole10Native"));
  // Inside a mail: each container one level of the chain.
  EXPECT_THAT(WalkSample(Sample("contract.eml")).chains,
              Contains("contract.doc > ObjectPool/_1/Ole10Native/payload.com"));
}

TEST(VbaProject, CompressedTokensAndBounds) {
  // Three literals, then a copy of 9 bytes from 3 back (the token's split:
  // 4 bits of offset while at most 16 bytes are done).
  const std::string abc(
      "\x01\x05\xb0\x08"
      "abc"
      "\x06\x20",
      9);
  std::string out;
  EXPECT_EQ(VbaDecompress(abc, 100, &out), VbaInflate::kDone);
  EXPECT_EQ(out, "abcabcabcabc");
  EXPECT_EQ(VbaDecompress(abc, 11, &out), VbaInflate::kOverBudget);
  // A copy from before the chunk's start, no signature byte.
  EXPECT_EQ(VbaDecompress(std::string("\x01\x02\xb0\x01\x06\x20", 6), 100, &out),
            VbaInflate::kDamaged);
  EXPECT_EQ(VbaDecompress("abc", 100, &out), VbaInflate::kDamaged);
}

TEST(Ole2Decoder, DamagedOrTruncatedIsSaidSo) {
  std::string doc;
  {
    std::ifstream in(Sample("embedded.doc"), std::ios::binary);
    doc.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const size_t keep : {size_t{8}, size_t{512}, doc.size() / 2}) {
    SCOPED_TRACE(keep);
    const std::string cut = doc.substr(0, keep);
    Seen seen;
    ArchiveWalker walker(ArchiveLimits{});
    walker.Walk(
        cut, "cut.doc", walker.SelectBytes(cut, "cut.doc"),
        [&](const Member& m) {
          seen.chains.push_back(Joined(m.chain));
          return VisitAnswer::kContinue;
        },
        [&](const NotScanned& n) { seen.not_scanned.push_back(n.reason); });
    EXPECT_FALSE(seen.not_scanned.empty());
    EXPECT_THAT(seen.not_scanned[0], HasSubstr("damaged archive: "));
  }
}

// A PDF of a catalog and one stream, with no cross-reference table (the
// reader finds its objects by a scan, as it does for damaged files).
std::string PdfWithStream(const std::string& dictionary, const std::string& data) {
  return "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
         "3 0 obj << /Length " +
         std::to_string(data.size()) + " " + dictionary + " >>\nstream\n" + data +
         "\nendstream\nendobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

std::string Deflated(const std::string& bytes) {
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), 9);
  out.resize(size);
  return out;
}

Seen WalkBytes(const std::string& bytes, const std::string& name, ArchiveLimits limits = {}) {
  Seen seen;
  ArchiveWalker walker(limits);
  walker.Walk(
      bytes, name, walker.SelectBytes(bytes, name),
      [&](const Member& m) {
        seen.chains.push_back(Joined(m.chain) +
                              (m.mismatch.empty() ? "" : " (" + std::string(m.mismatch) + ")"));
        seen.bytes.push_back(std::string(m.bytes.value_or(m.File().View())));
        return VisitAnswer::kContinue;
      },
      [&](const NotScanned& n) {
        seen.not_scanned.push_back(Joined(n.chain) + " (" + n.reason + ")");
      });
  return seen;
}

// A MIME multipart nested 1000 deep and a base64 part of 1 GB: each
// answered at once with the limit named, nothing decoded past it.
TEST(MailDecoder, BombsStopAtTheirLimit) {
  std::string nested = "From: a\nTo: b\nMIME-Version: 1.0\n";
  for (int i = 0; i < 1000; ++i) {
    nested += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" +
              std::to_string(i) + "\n";
  }
  nested += "Content-Type: text/plain\n\nhello\n";
  Seen seen = WalkBytes(nested, "nested.eml");
  EXPECT_THAT(seen.chains, ElementsAre());
  ASSERT_EQ(seen.not_scanned.size(), 1u);
  EXPECT_THAT(seen.not_scanned[0], HasSubstr("(multipart nested too deep)"));

  // A part decoding to 2 MiB under a member limit of 1 MiB: cut off there.
  const std::string head =
      "From: a\nTo: b\nMIME-Version: 1.0\nContent-Type: application/octet-stream; "
      "name=big.bin\nContent-Transfer-Encoding: base64\n\n";
  std::string base64;
  for (int line = 0; line < (2 << 20) / 57 + 1; ++line) base64 += std::string(76, 'Q') + "\n";
  ArchiveLimits limits;
  limits.max_file_size = 1 << 20;
  seen = WalkBytes(head + base64, "big.eml", limits);
  EXPECT_THAT(seen.chains, ElementsAre());
  EXPECT_THAT(seen.not_scanned, ElementsAre("big.bin (file size limit 1048576)"));

  // 1 GB of it: the message passes the scan size, not read at all.
  platform::AnonymousFile file("mail bomb");
  file.Write(head);
  ASSERT_EQ(::ftruncate(file.Descriptor(), int64_t{1400} << 20), 0);
  std::vector<std::string> reasons;
  ArchiveWalker(ArchiveLimits{})
      .Walk(
          file.Descriptor(), "bomb.eml", [](const Member&) { return VisitAnswer::kContinue; },
          [&](const NotScanned& n) { reasons.push_back(n.reason); });
  EXPECT_THAT(reasons, ElementsAre("scan size limit 419430400"));
}

TEST(PdfDecoder, EmbeddedFilesAndStreamsDecoded) {
  const Seen attached = WalkSample(Sample("attached.pdf"));
  EXPECT_THAT(attached.chains, ElementsAre("invoice.com"));
  EXPECT_EQ(attached.bytes[0], testing::kEicar);
  // Encrypted: read when the empty password opens it, else said so.
  const Seen is_protected = WalkSample(Sample("protected.pdf"));
  EXPECT_THAT(is_protected.chains, Contains("invoice.com"));
  EXPECT_THAT(WalkSample(Sample("locked.pdf")).not_scanned, ElementsAre(" (encrypted)"));
  const Seen flate =
      WalkBytes(PdfWithStream("/Filter /FlateDecode", Deflated(testing::kEicar)), "a.pdf");
  EXPECT_THAT(flate.chains, ElementsAre("object 3"));
  EXPECT_EQ(flate.bytes[0], testing::kEicar);
  // A filter the reader cannot undo: the stored bytes, said so.
  const Seen raw = WalkBytes(PdfWithStream("/Filter /NoSuchDecode", "stored bytes"), "b.pdf");
  EXPECT_THAT(raw.chains,
              ElementsAre("object 3 (scanned raw: filters not decoded: /NoSuchDecode)"));
  EXPECT_EQ(raw.bytes[0], "stored bytes");
  // An image codec's stream is what a scan reads anyway: nothing said.
  EXPECT_THAT(WalkBytes(PdfWithStream("/Filter /DCTDecode", "jpeg"), "c.pdf").chains,
              ElementsAre("object 3"));
}

TEST(PdfDecoder, AStreamInflating1000To1IsCutOffByTheRatio) {
  const std::string bomb =
      PdfWithStream("/Filter /FlateDecode", Deflated(std::string(64u << 20, 'A')));
  ASSERT_LT(bomb.size(), 128u << 10);
  const Seen seen = WalkBytes(bomb, "bomb.pdf");
  EXPECT_THAT(seen.chains, ElementsAre());
  EXPECT_THAT(seen.not_scanned, ElementsAre("object 3 (compression ratio above 200)"));
  ArchiveLimits small;
  small.max_file_size = 1000;
  EXPECT_THAT(WalkBytes(bomb, "bomb.pdf", small).not_scanned,
              ElementsAre("object 3 (file size limit 1000)"));
}

TEST(MsPackDecoder, SzddAndChmGiveTheirFiles) {
  const Seen szdd = WalkSample(Sample("payload.com_"));
  EXPECT_THAT(szdd.chains, ElementsAre("data"));
  EXPECT_EQ(szdd.bytes[0], testing::kEicar);
  // KWAJ, stored, with the file's name and extension in its header (after
  // the public form: no tool here writes KWAJ).
  const std::string kwaj = std::string("KWAJ\x88\xf0\x27\xd1\x00\x00\x1a\x00\x18\x00", 14) +
                           std::string("payload\0com\0", 12) + testing::kEicar;
  const Seen kwaj_seen = WalkBytes(kwaj, "payload.co_");
  EXPECT_THAT(kwaj_seen.chains, ElementsAre("payload.com"));
  EXPECT_THAT(kwaj_seen.bytes, ElementsAre(testing::kEicar));
  const Seen chm = WalkSample(Sample("help.chm"));
  EXPECT_THAT(chm.chains, Contains("/payload.com"));
  EXPECT_THAT(chm.chains, Contains("/index.html"));
  EXPECT_THAT(chm.not_scanned, ElementsAre());
  ArchiveLimits small;
  small.max_file_size = 40;
  EXPECT_THAT(WalkSample(Sample("payload.com_"), small).not_scanned,
              ElementsAre("data (file size limit 40)"));
  // Cut short: said so, never a crash.
  std::string cut;
  {
    std::ifstream in(Sample("help.chm"), std::ios::binary);
    cut.assign(std::istreambuf_iterator<char>(in), {});
  }
  cut.resize(cut.size() / 3);
  EXPECT_FALSE(WalkBytes(cut, "cut.chm").not_scanned.empty());
}

TEST(RtfDecoder, EmbeddedObjectsAndThePackagesFile) {
  const Seen seen = WalkSample(Sample("objects.rtf"));
  EXPECT_THAT(seen.chains,
              ElementsAre("object 1/payload.com", "object 1", "object 2",
                          "object 2 > ObjectPool/_1/Ole10Native/payload.com",
                          "object 2 > ObjectPool/_1/Ole10Native", "object 2 > WordDocument"));
  EXPECT_EQ(seen.bytes[0], testing::kEicar);
  EXPECT_EQ(seen.bytes[3], testing::kEicar);
  // Hex that is no OLE1 object is scanned as it is, and said so.
  const Seen bare = WalkBytes("{\\rtf1{\\object{\\*\\objdata 4142 43}}}", "x.rtf");
  EXPECT_THAT(bare.chains, ElementsAre("object 1 (not an OLE1 object)"));
  EXPECT_EQ(bare.bytes[0], "ABC");
}

TEST(TnefDecoder, AttachmentsAreMembersByTheirNames) {
  const Seen seen = WalkSample(Sample("winmail.dat"));
  EXPECT_THAT(seen.chains, ElementsAre("payload.com"));
  ASSERT_EQ(seen.bytes.size(), 1u);
  EXPECT_EQ(seen.bytes[0], testing::kEicar);
  EXPECT_THAT(seen.not_scanned, ElementsAre());
  // A fuzz finding: a data size of 16 MiB in a file of 167 bytes, which
  // the library hands back as a buffer of that size; damaged, not scanned.
  const Seen cut = WalkSample(std::string(KX_ARCHIVES_TESTDATA) +
                              "/../fuzz/corpus/tnef_decode_fuzz/oversize-attachment.dat");
  EXPECT_THAT(cut.chains, ElementsAre());
  EXPECT_THAT(cut.not_scanned,
              ElementsAre(" (damaged archive: not readable as TNEF)",
                          "payload.com (damaged archive: attachment larger than the file)"));
}

TEST(BinHexDecoder, TheDataForkIsAMemberBareOrInAMail) {
  const Seen bare = WalkSample(Sample("payload.hqx"));
  EXPECT_THAT(bare.chains, ElementsAre("payload.com"));
  ASSERT_EQ(bare.bytes.size(), 1u);
  EXPECT_EQ(bare.bytes[0], testing::kEicar);
  EXPECT_THAT(WalkSample(Sample("binhex.eml")).chains,
              ElementsAre("1", "payload.hqx", "payload.hqx > payload.com"));
  // A run that would expand past the member size: cut off, said so.
  ArchiveLimits small;
  small.max_file_size = 40;
  EXPECT_THAT(WalkSample(Sample("payload.hqx"), small).not_scanned,
              ElementsAre(" (file size limit 40)"));  // the container itself
}

TEST(ZipMembers, AnUnsupportedMethodIsSaidSoNotDamage) {
  // The first member's method set to deflate64 (9) in both its headers.
  std::string zip = testing::WriteTestArchive(
      "zip", "", {{"a.bin", std::string(300, 'a')}, {"eicar.com", testing::kEicar}});
  const size_t local = zip.find("PK\x03\x04");
  const size_t central = zip.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  zip[local + 8] = 9;
  zip[central + 10] = 9;
  const Seen seen = WalkBytes(zip, "m.zip");
  EXPECT_THAT(seen.not_scanned, ElementsAre("a.bin (unsupported compression method 9)"));
  EXPECT_THAT(seen.chains, ElementsAre("eicar.com"));
}

TEST(PdfDecoder, SniffNeedsTheMarkAtALineStart) {
  const auto pdf = [](std::string_view head) {
    const Decoder* d = FindDecoder(head);
    return d != nullptr && d->name == "pdf";
  };
  EXPECT_TRUE(pdf("%PDF-1.7\n"));
  EXPECT_TRUE(pdf("junk line\r\n%PDF-1.4\n"));
  EXPECT_FALSE(pdf("printf(\"%PDF-1.4\");"));
  EXPECT_FALSE(pdf("%PDF-x"));
}

}  // namespace
}  // namespace kx::archives
