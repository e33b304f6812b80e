/*
 * Exercises the protocol helpers on plain strings, with no connection needed. The reader tests
 * feed bytes in awkward portions and follow what is left over, since commands and stream data
 * share one connection. The reply and verdict tests compare whole strings, endings included,
 * because those are the exact bytes or words a client gets.
 */
#include "web/clamd_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace kx::web::clamd {
namespace {

TEST(ClamdCommandReader, SplitsTheThreeFormsAndKeepsWhatFollows) {
  CommandReader reader(100);
  // The explicit length of 36 keeps the embedded NULs, where a plain literal would be cut short.
  // The two bytes appended play the part of stream data sent right behind INSTREAM.
  reader.Feed(std::string("zSCAN /a b\0nPING\nVERSION\r\nzINSTREAM\0", 36) + "\x01\x02");
  Command c;
  ASSERT_EQ(reader.Next(c), CommandReader::Result::kCommand);
  EXPECT_EQ(c.form, Form::kNul);
  EXPECT_EQ(c.name, "SCAN");
  EXPECT_EQ(c.argument, "/a b");  // blanks after the first belong to the path
  ASSERT_EQ(reader.Next(c), CommandReader::Result::kCommand);
  EXPECT_EQ(c.form, Form::kNewline);
  EXPECT_EQ(c.name, "PING");
  EXPECT_EQ(c.argument, "");
  ASSERT_EQ(reader.Next(c), CommandReader::Result::kCommand);
  // The line starts with neither prefix letter, so it is legacy, and its CR must be gone from the
  // name.
  EXPECT_EQ(c.form, Form::kLegacy);
  EXPECT_EQ(c.name, "VERSION");
  ASSERT_EQ(reader.Next(c), CommandReader::Result::kCommand);
  EXPECT_EQ(c.name, "INSTREAM");
  EXPECT_EQ(reader.TakeRest(), "\x01\x02");
  // TakeRest emptied the buffer, so the stream bytes cannot be read again as a command.
  EXPECT_EQ(reader.Next(c), CommandReader::Result::kNeedMore);
}

TEST(ClamdCommandReader, WaitsForTheTerminatorAndRefusesOverlongCommands) {
  CommandReader reader(8);
  Command c;
  reader.Feed("zPIN");
  EXPECT_EQ(reader.Next(c), CommandReader::Result::kNeedMore);
  // Built with a length of 2 so that the NUL that completes the command is fed too.
  reader.Feed(std::string("G\0", 2));
  ASSERT_EQ(reader.Next(c), CommandReader::Result::kCommand);
  EXPECT_EQ(c.name, "PING");
  // These 21 bytes hold no terminator but are already over the limit of 8, so the reader gives up
  // instead of waiting for a newline.
  reader.Feed("nSCAN /very/long/path");
  EXPECT_EQ(reader.Next(c), CommandReader::Result::kTooLong);
}

TEST(ClamdChunkReader, DecodesChunksSplitAnywhereAndStopsAtTheLimit) {
  const std::string stream =
      ChunkPrefix(3) + "abc" + ChunkPrefix(2) + "de" + ChunkPrefix(0) + "zPING";
  // Fed a byte at a time: lengths and data may be split anywhere.
  ChunkReader reader(100);
  std::string out;
  ChunkReader::Status status = ChunkReader::Status::kMore;
  size_t at = 0;
  std::string_view in;
  // The increment still runs after the byte that ends the stream, so `at` stops at 17, just past
  // the zero length: 4 + 3, 4 + 2 and 4 bytes.
  for (; at < stream.size() && status == ChunkReader::Status::kMore; ++at) {
    in = std::string_view(stream).substr(at, 1);
    status = reader.Feed(in, out);
  }
  EXPECT_EQ(status, ChunkReader::Status::kEnd);
  EXPECT_EQ(out, "abcde");
  EXPECT_EQ(stream.substr(at), "zPING");

  // Announced beyond the limit: refused before its bytes; so is a chunk
  // that carries more than announced (its extra bytes read as a length).
  for (const std::string& bad :
       {ChunkPrefix(5) + "abcde" + ChunkPrefix(6), ChunkPrefix(2) + "ab" + "xxxxxxxx"}) {
    ChunkReader small(10);
    std::string got;
    std::string_view whole = bad;
    // In the first input 5 bytes taken plus 6 announced make 11, over the limit of 10. In the
    // second, four x's after "ab" read as the length 0x78787878, about two billion.
    EXPECT_EQ(small.Feed(whole, got), ChunkReader::Status::kTooLarge) << bad.size();
  }
}

TEST(ClamdReply, EndsAsTheCommandDidAndNumbersSessionReplies) {
  EXPECT_EQ(Reply(Form::kNul, 0, "PONG"), std::string("PONG\0", 5));
  EXPECT_EQ(Reply(Form::kNewline, 0, "PONG"), "PONG\n");
  EXPECT_EQ(Reply(Form::kLegacy, 0, "PONG"), "PONG\n");
  EXPECT_EQ(Reply(Form::kNewline, 12, "stream: OK"), "12: stream: OK\n");
}

TEST(ClamdVerdict, TranslatesTheServiceReplyLines) {
  // Result 0 comes with and without "skipped=", and -1 with and without a status, as those lines
  // pick the branch in VerdictOf.
  const struct {
    const char* lines;
    Verdict::Kind kind;
    const char* text;
  } cases[] = {
      {"result=0\r\nstatus=clean\r\nfilename=/a\r\n", Verdict::Kind::kOk, "OK"},
      {"result=0\r\nstatus=whitelisted\r\nfilename=/a\r\n", Verdict::Kind::kOk, "OK"},
      {"result=1\r\nstatus=infected\r\nproduct=Eicar-Test\r\ndescription=d\r\nfilename=/a\r\n",
       Verdict::Kind::kFound, "Eicar-Test FOUND"},
      {"result=-1\r\n", Verdict::Kind::kError,
       "File path check failure: No such file or directory. ERROR"},
      {"result=-1\r\nstatus=unreadable\r\nfilename=/a\r\nreason=not a regular file\r\n",
       Verdict::Kind::kError, "not a regular file ERROR"},
      {"result=0\r\nstatus=clean\r\nfilename=/a.zip\r\nskipped=big.bin (over max_member_bytes)\r\n",
       Verdict::Kind::kError, "Not scanned: big.bin (over max_member_bytes) ERROR"},
  };
  for (const auto& c : cases) {
    const Verdict v = VerdictOf(c.lines);
    EXPECT_EQ(v.kind, c.kind) << c.lines;
    EXPECT_EQ(v.text, c.text) << c.lines;
  }
}

}  // namespace
}  // namespace kx::web::clamd
