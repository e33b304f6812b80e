/*
 * Checks the include file reader against the writers, and against bytes damaged or built by hand.
 * Most tests write a file with fixed test keys, load it through a reader of its own and compare
 * the lines, because a reader's line cipher moves on with every load. The failure tests look for
 * the file name, the line number or the reason in the message. Random texts come from generators
 * with fixed seeds, so a failing round repeats exactly.
 */
#include "rules/brxIncludeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>

#include "digests/ascii.h"
#include "platform/settings.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/temp_dir.h"

namespace kx::rules {
namespace {

using Lines = std::vector<std::string>;

// Counts up from the first byte, so Table(0x80) holds 0x80 to 0xA7. The settings test spells out
// the same two tables in hexadecimal.
std::string Table(uint8_t first) {
  std::string table(IncludeFileKeys::kTableSize, '\0');
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<char>(first + i);
  return table;
}

IncludeFileKeys TestKeys() { return IncludeFileKeys(Table(0x00), Table(0x80), 7, 0xA5); }
// Differs from TestKeys in both tables and the modulus but shares the fill byte, which the
// container test varies separately.
IncludeFileKeys OtherKeys() { return IncludeFileKeys(Table(0x01), Table(0x81), 5, 0xA5); }

// Makes a new reader for each call, so the line cipher chain starts from its beginning. An
// IncludeFileError passes through to the caller, which the swapped-lines test relies on.
Lines Load(const std::string& path, const IncludeFileKeys& keys = TestKeys()) {
  TIncludeFile reader(keys);
  Lines lines;
  EXPECT_TRUE(reader.LoadFromFile(path, lines));
  return lines;
}

// A container's bytes with the announced text length replaced.
std::string WithLength(std::string container, int64_t length) {
  // The unsigned type makes the shifts below well defined for a negative length: -5 becomes FB
  // followed by seven FF bytes, and 1000 becomes E8 03 followed by six zeros. The bytes land at
  // offsets 3 to 10, so the container must hold at least 11.
  auto raw = static_cast<uint64_t>(length);
  for (int i = 0; i < 8; ++i, raw >>= 8) container[3 + i] = static_cast<char>(raw & 0xFF);
  return container;
}

class IncludeFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(IncludeFileTest, ContainerRoundTripsWithoutInterpretingLines) {
  const Lines lines = {"first rule",      "",  "##not scrambled",
                       "#%not encrypted", "x", std::string(5000, 'r') + "long line"};
  const std::string path = dir_.path() + "/rules.rdi";
  WriteContainerFile(path, lines, TestKeys());
  EXPECT_EQ(dir_.Read("rules.rdi").substr(0, 3), "RDI");
  EXPECT_EQ(Load(path), lines);
}

TEST_F(IncludeFileTest, LineFormRoundTripsAndHidesMarkedLines) {
  // Encrypted lines stand between clear, scrambled and prefix-only ones, so writer and reader must
  // agree on which lines advance the chain. One disagreement would garble the later "#%second
  // secret".
  const Lines lines = {"clear line", "##scrambled rule text", "#%ab", "##", "#%", "#%x", "",
                       "plain",      "#%second secret",       "##z"};
  const std::string path = dir_.path() + "/lines.rdi";
  WriteLineFormFile(path, lines, TestKeys());
  const std::string stored = dir_.Read("lines.rdi");
  EXPECT_EQ(stored.find("scrambled rule text"), std::string::npos);
  EXPECT_EQ(stored.find("second secret"), std::string::npos);
  EXPECT_EQ(stored.substr(0, 12), "clear line\r\n");
  EXPECT_NE(stored.find("\r\n##\r\n#%\r\n"), std::string::npos) << "prefix-only lines stay";
  EXPECT_EQ(Load(path), lines);
}

TEST_F(IncludeFileTest, MissingFileIsNoErrorAndKeepsTheList) {
  TIncludeFile reader(TestKeys());
  Lines lines = {"kept"};
  EXPECT_FALSE(reader.LoadFromFile(dir_.path() + "/missing.rdi", lines));
  // A directory at the path counts as no file, just like a missing one.
  EXPECT_FALSE(reader.LoadFromFile(dir_.MakeDir("folder.rdi"), lines));
  EXPECT_EQ(lines, Lines{"kept"});
}

TEST_F(IncludeFileTest, PipeInPlaceOfARuleFileFailsWithoutWaiting) {
  TIncludeFile reader(TestKeys());
  const std::string fifo = dir_.path() + "/pipe.rdi";
  // The pipe has no writer, and an ordinary blocking open for reading would wait for one forever.
  // The reader therefore has to refuse it by its type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Lines lines;
  try {
    reader.LoadFromFile(fifo, lines);
    FAIL() << "no error";
  } catch (const IncludeFileError& e) {
    EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
  }
}

TEST_F(IncludeFileTest, UnreadableFilesFailNamingTheFile) {
  const std::string container = EncodeContainer({"alpha", "beta gamma delta"}, TestKeys());
  // The lengths around 11 bytes test the header check. In "plain text after magic" the eight
  // characters " is how " are taken as the length; their top byte is 0x20, so the number is
  // positive and the load fails only at inflation. The intact text is 7 + 18 = 25 bytes, so an
  // announced 1000 is more than it can give.
  const struct {
    const char* name;
    std::string content;
    const char* reason;
  } cases[] = {
      {"empty", "", "0 bytes"},
      {"one byte", "R", "1 bytes"},
      {"two bytes", "RD", "2 bytes"},
      {"magic only", "RDI", "at least 11"},
      {"short length", "RDI\x05\x00\x00", "at least 11"},
      {"zero length", WithLength(container, 0), "no text"},
      {"negative length", WithLength(container, -5), "no text"},
      {"plain text after magic", "RDI is how this plain file begins\r\n", "does not inflate"},
      {"truncated body", container.substr(0, container.size() / 2), "container body"},
      {"length beyond the text", WithLength(container, 1000), "fewer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Write("bad.rdi", c.content);
    TIncludeFile reader(TestKeys());
    Lines lines = {"kept"};
    try {
      reader.LoadFromFile(path, lines);
      // ADD_FAILURE rather than FAIL, so that the remaining cases still run.
      ADD_FAILURE() << "expected IncludeFileError";
    } catch (const IncludeFileError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST_F(IncludeFileTest, ContainerWithOtherKeysFails) {
  const std::string path = dir_.Write("keyed.rdi", EncodeContainer({"rule"}, TestKeys()));
  TIncludeFile reader(OtherKeys());
  Lines lines;
  EXPECT_THROW(reader.LoadFromFile(path, lines), IncludeFileError);
  // The fill byte is part of the key material as well.
  TIncludeFile other_fill(IncludeFileKeys(Table(0x00), Table(0x80), 7, 0xA6));
  EXPECT_THROW(other_fill.LoadFromFile(path, lines), IncludeFileError);
}

// In the line form a wrong key shows only when a decoded line holds a control character. These
// keys and lines happen to produce none, so the load succeeds with wrong text; other values here
// could make it throw instead. Line breaks are stored in the clear, hence still three lines.
TEST_F(IncludeFileTest, LineFormWithOtherKeysGarblesWithoutError) {
  const Lines lines = {"clear", "##scrambled", "#%encrypted"};
  const std::string path = dir_.Write("lines.rdi", EncodeLineForm(lines, TestKeys()));
  const Lines got = Load(path, OtherKeys());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "clear");
  EXPECT_NE(got[1], lines[1]);
  EXPECT_NE(got[2], lines[2]);
}

TEST_F(IncludeFileTest, ShortLengthCutsTheText) {
  // "alpha\r\nbeta\r\n": nine bytes end inside the second line.
  const std::string path =
      dir_.Write("cut.rdi", WithLength(EncodeContainer({"alpha", "beta"}, TestKeys()), 9));
  // "alpha" and its CR LF take seven bytes, leaving two for "be". A length shorter than the
  // inflated text is accepted, while a longer one is an error.
  EXPECT_EQ(Load(path), (Lines{"alpha", "be"}));
}

TEST_F(IncludeFileTest, OnlyUpperCaseMagicMeansContainer) {
  EXPECT_EQ(Load(dir_.Write("lower.rdi", "rdi line\r\nnext")), (Lines{"rdi line", "next"}));
  // Three bytes is the smallest size accepted, and a clear last line needs no line break.
  EXPECT_EQ(Load(dir_.Write("three.rdi", "abc")), (Lines{"abc"}));
}

TEST_F(IncludeFileTest, EncryptedLinesDecryptOnlyInFileOrder) {
  const std::string encoded = EncodeLineForm({"#%first secret", "#%second secret"}, TestKeys());
  // The writer refuses encrypted bytes that hold CR or LF, so the first CR LF is the end of the
  // first line. Adding 2 keeps the break with its line when the halves are swapped.
  const size_t split = encoded.find("\r\n") + 2;
  const std::string swapped = encoded.substr(split) + encoded.substr(0, split);

  const std::string in_order = dir_.Write("order.rdi", encoded);
  EXPECT_EQ(Load(in_order), (Lines{"#%first secret", "#%second secret"}));

  // Out of order they decrypt to bytes that are no text: a damaged file.
  EXPECT_THROW(Load(dir_.Write("swapped.rdi", swapped)), IncludeFileError);

  // A second load through the same reader continues its chain.
  TIncludeFile reader(TestKeys());
  Lines first;
  // The continued chain may decode to control characters and throw, or to wrong text; either is
  // accepted. The starting element gives the last check something to compare when the throw leaves
  // the list alone.
  Lines second{"untouched"};
  reader.LoadFromFile(in_order, first);
  EXPECT_EQ(first[0], "#%first secret");
  try {
    reader.LoadFromFile(in_order, second);
  } catch (const IncludeFileError&) {
  }
  EXPECT_NE(second[0], "#%first secret");
}

TEST_F(IncludeFileTest, NulEndsTheTextOfALineFormFile) {
  // The explicit length of 12 carries the bytes after the NUL into the file; a plain literal would
  // end at "de".
  const std::string path = dir_.Write("nul.rdi", std::string_view("abc\nde\0fg\nhi", 12));
  EXPECT_EQ(Load(path), (Lines{"abc", "de"}));
}

// The text-to-lines rule written plainly: the reference for the reader,
// which splits its text piece by piece as it decodes it.
Lines PlainSplit(std::string_view text) {
  // Without a NUL, find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  Lines lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') {
      line += text[i];
      continue;
    }
    lines.push_back(line);
    line.clear();
    // Only CR followed by LF is one break; LF followed by CR counts as two and gives an empty line
    // between them.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  // Text after the last break is a line, but a break at the very end adds no empty one.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Texts of several read pieces, their breaks of every kind falling on and
// around the pieces' edges, read as a line-form file and as a container.
TEST_F(IncludeFileTest, LinesReadPieceByPieceAgreeWithAPlainSplit) {
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::string text = "a first line";  // no "RDI": the line form
    Lines container_lines;
    // 200 KiB reaches past the second piece edge at 3 + 131072, so both replacements below stay
    // inside the text.
    while (text.size() < 200 * 1024) {
      std::string line(random() % (round < 6 ? 40 : 3000), 'x');
      // Lower-case letters only, so no line starts with "##" or "#%" and the line form can be
      // compared with a plain split.
      for (char& c : line) c = static_cast<char>('a' + random() % 26);
      container_lines.push_back(line);
      const char* breaks[] = {"\r\n", "\n", "\r", "\r\n\r\n", "\n\r"};
      text += breaks[random() % 5] + line;
    }
    // Breaks straddling the line form's piece edges (3 bytes of magic, then
    // 64 KiB pieces).
    text.replace(3 + 65536 - 1, 2, "\r\n");
    // This CR is the last byte of the second piece, so the reader must remember it until it sees
    // whether the next piece starts with LF. The expected lines are split from the finished text,
    // so overwriting an existing break does no harm.
    text.replace(3 + 2 * 65536 - 1, 1, "\r");
    if (round % 3 == 2) text[text.size() - 1000] = '\0';  // ends the text there
    const std::string line_form = dir_.Write("lines.rdi", text);
    EXPECT_EQ(Load(line_form), PlainSplit(text));

    const std::string container = dir_.path() + "/container.rdi";
    WriteContainerFile(container, container_lines, TestKeys());
    Lines streamed;
    TIncludeFile reader(TestKeys());
    // The views are valid only during the call, so the sink copies each line.
    ASSERT_TRUE(reader.LoadFromFile(container,
                                    [&](std::string_view line) { streamed.emplace_back(line); }));
    EXPECT_EQ(streamed, container_lines);
  }
}

TEST_F(IncludeFileTest, LargeContainerDecryptedAheadReadsBackWholeFromFileAndBytes) {
  // A body of several MiB of nearly incompressible text: decrypted on a
  // thread of its own, piece by piece, ahead of inflation.
  std::mt19937 random(11);
  Lines lines;
  size_t total = 0;
  while (total < 6 * 1024 * 1024) {
    std::string line(100 + random() % 200, ' ');
    // Characters '!' to '~' include no line break, which EncodeContainer would refuse. With 94
    // equally likely values the text hardly compresses.
    for (char& c : line) c = static_cast<char>('!' + random() % 94);
    total += line.size();
    lines.push_back(std::move(line));
  }
  const std::string path = dir_.path() + "/big.rdi";
  WriteContainerFile(path, lines, TestKeys());
  // Guards the premise of the test: a body that compressed too well would no longer exercise
  // decryption ahead of inflation.
  ASSERT_GT(dir_.Read("big.rdi").size(), size_t{2} << 20);
  EXPECT_EQ(Load(path), lines);

  TIncludeFile reader(TestKeys());
  Lines from_bytes;
  reader.LoadFromBytes(dir_.Read("big.rdi"), "big.rdi", from_bytes);
  EXPECT_EQ(from_bytes, lines);
}

// A disk that fails part way through a rule file, whatever its form (a
// large container's body is read on a thread of its own), or an open the
// system refuses: the load says which file and stops.
TEST(IncludeFileReadFailure, SaysWhichFileCouldNotBeRead) {
  std::mt19937 random(3);
  // Rounds up to whole lines of 100 letters: 300 << 10 bytes gives 3072 lines. Random letters
  // carry about 4.7 bits each, so that text still takes roughly 180 KB in a container, and the
  // fault at 100 KiB falls inside the body.
  auto random_lines = [&](size_t bytes) {
    Lines lines;
    for (size_t total = 0; total < bytes; total += 100) {
      std::string line(100, ' ');
      for (char& c : line) c = static_cast<char>('a' + random() % 26);
      lines.push_back(std::move(line));
    }
    return lines;
  };
  testing::FakeFileSystem fs;
  fs.AddFile("/kx/lines.rdi", EncodeLineForm(random_lines(300 << 10), TestKeys()));
  fs.AddFile("/kx/small.rdi", EncodeContainer(random_lines(300 << 10), TestKeys()));
  fs.AddFile("/kx/big.rdi", EncodeContainer(random_lines(3 << 20), TestKeys()));
  ASSERT_GT(fs.Content("/kx/big.rdi")->size(), size_t{3} << 19);  // decrypted ahead
  const struct {
    std::string path;
    std::function<void(const std::string&)> inject;
    std::string error;
  } cases[] = {
      {"/kx/lines.rdi", [&](const std::string& p) { fs.FailReadAfter(p, 150 << 10); },
       "cannot read it"},
      {"/kx/small.rdi", [&](const std::string& p) { fs.FailReadAfter(p, 100 << 10); },
       "cannot read it"},
      {"/kx/big.rdi", [&](const std::string& p) { fs.FailReadAfter(p, 1 << 20); },
       "cannot read it"},
      {"/kx/lines.rdi", [&](const std::string& p) { fs.FailOpen(p, EACCES); },
       "cannot open it: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + ": " + c.error);
    // The cases share one file system, and lines.rdi appears twice, so an earlier fault must not
    // carry over.
    fs.ClearFaults();
    c.inject(c.path);
    TIncludeFile reader(TestKeys());
    size_t lines = 0;
    try {
      reader.LoadFromFile(fs, c.path, [&](std::string_view) { ++lines; });
      ADD_FAILURE() << "the load went through";
    } catch (const IncludeFileError& e) {
      EXPECT_EQ(e.what(), "include file " + c.path + ": " + c.error);
    }
    // A second load without the fault, through a fresh reader, gives the full line count. A
    // smaller count from the first load shows that it stopped early.
    fs.ClearFaults();
    size_t whole = 0;
    EXPECT_TRUE(
        TIncludeFile(TestKeys()).LoadFromFile(fs, c.path, [&](std::string_view) { ++whole; }));
    EXPECT_LT(lines, whole);
  }
}

TEST(TextToLines, BreaksAndEnd) {
  // In "a\r\r\nb" the first CR is a break of its own and the CR LF is the second, so an empty line
  // lies between. The last two texts pass explicit lengths to keep their NUL bytes.
  const struct {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r", {"a"}},
      {"\n", {""}},
      {"a\n\n", {"a", ""}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {std::string("ab\ncd\0ef\n", 9), {"ab", "cd"}},
      {std::string("\0ab", 3), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(TextToLines(c.text), c.lines);
  }
}

TEST(EncodeLineForm, RefusesLinesThatWouldNotReadBack) {
  const struct {
    const char* name;
    Lines lines;
    const char* message;
  } cases[] = {
      {"clear line with NUL", {"ok", std::string("a\0b", 3)}, "line 2:"},
      // Control characters, which would read as damage, in whatever form.
      {"scrambled control character", {"ok", "ok", "##\x03"}, "line 3: holds the control"},
      {"encrypted CR", {"#%a\rb"}, "line 1: holds the control character 0x0D"},
      {"clear DEL", {"a\x7F"}, "line 1: holds the control character 0x7F"},
      {"container magic", {"RDI rules", "x"}, "line 1: begins with \"RDI\""},
      {"too short", {""}, "shorter than 3 bytes"},
      {"nothing", {}, "shorter than 3 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EncodeLineForm(c.lines, TestKeys());
      ADD_FAILURE() << "expected IncludeFileError";
    } catch (const IncludeFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Two empty lines make four bytes of CR LF, enough for the reader, whereas the single one
  // refused above makes only two.
  EXPECT_NO_THROW(EncodeLineForm({"", ""}, TestKeys()));
  EXPECT_NO_THROW(EncodeLineForm({"rdi"}, TestKeys()));
}

TEST(EncodeLineForm, RefusesExactlyTheEncryptionsHoldingBreaks) {
  // A one-byte "#%" line is XORed with one key-stream byte, so exactly three
  // of the 256 possible bytes encrypt to CR, LF or NUL; control characters
  // are refused before they are encrypted. Every line written reads back.
  int encrypted_to_breaks = 0;
  int control = 0;
  for (int c = 0; c < 256; ++c) {
    const std::string line = "#%" + std::string(1, static_cast<char>(c));
    // These are the 31 values below 0x20 other than TAB, plus DEL, which gives the 32 expected
    // after the loop.
    const bool is_control = (c < 0x20 && c != '\t') || c == 0x7F;
    try {
      const std::string bytes = EncodeLineForm({line}, TestKeys());
      EXPECT_FALSE(is_control) << c;
      TIncludeFile reader(TestKeys());
      Lines read;
      reader.LoadFromBytes(bytes, "one.rdi", read);
      EXPECT_EQ(read, Lines{line});
    } catch (const IncludeFileError& e) {
      const std::string what = e.what();
      // The message tells the two refusals apart: one for the encrypted bytes, the other for a
      // control character in the line itself.
      if (what.find("line 1: encrypted") != std::string::npos) {
        ++encrypted_to_breaks;
      } else {
        EXPECT_TRUE(is_control) << c << ": " << what;
        EXPECT_NE(what.find("line 1: holds the control character"), std::string::npos) << what;
        ++control;
      }
    }
  }
  EXPECT_EQ(control, 32);
  // The three bytes whose encryptions break a line, less those refused as
  // control characters first.
  EXPECT_LE(encrypted_to_breaks, 3);
}

TEST(EncodeContainer, RefusesNoTextAndBrokenLines) {
  EXPECT_THROW(EncodeContainer({}, TestKeys()), IncludeFileError);
  try {
    EncodeContainer({"a", "b\nc"}, TestKeys());
    ADD_FAILURE() << "expected IncludeFileError";
  } catch (const IncludeFileError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2:"), std::string::npos) << e.what();
  }
}

TEST(IncludeFileKeys, FromSettings) {
  const std::string container_hex =
      "000102030405060708090A0B0C0D0E0F101112131415161718191A1B"
      "1C1D1E1F2021222324252627";
  // Lower-case digits on purpose: they must be accepted, while the pass phrase comes back in upper
  // case.
  const std::string line_hex =
      "808182838485868788898a8b8c8d8e8f909192939495969798999a9b"
      "9c9d9e9fa0a1a2a3a4a5a6a7";
  auto settings = platform::Settings::Parse("[keys]\ncontainer_key_table = " + container_hex +
                                                "\nline_key_table = " + line_hex +
                                                "\nline_scramble_modulus = 7"
                                                "\ncipher_fill_byte = A5\n",
                                            "test.conf");
  const IncludeFileKeys keys = IncludeFileKeys::FromSettings(settings);
  EXPECT_EQ(keys.ContainerPassPhrase(), container_hex);
  EXPECT_EQ(keys.LinePassPhrase(), digests::AsciiUpper(line_hex));
  EXPECT_EQ(keys.line_scramble_modulus(), 7);
  EXPECT_EQ(keys.cipher_fill_byte(), 0xA5);
  EXPECT_EQ(keys.ContainerPassPhrase(), TestKeys().ContainerPassPhrase());

  // Each value breaks one rule: 79 digits instead of 80, a modulus just outside 1 to 255 on either
  // side, or a single digit for the fill byte.
  const struct {
    const char* key;
    std::string value;
  } bad[] = {
      {"container_key_table", container_hex.substr(1)},
      {"line_key_table", ""},
      {"line_scramble_modulus", "0"},
      {"line_scramble_modulus", "256"},
      {"cipher_fill_byte", "A"},
  };
  for (const auto& b : bad) {
    // The parentheses make the inner sum a std::string first; adding two character pointers would
    // not compile.
    SCOPED_TRACE(b.key + (" = " + b.value));
    // A fresh copy for each case keeps every other key valid, so the error must name the changed
    // one.
    platform::Settings broken = settings;
    broken.Set("keys", b.key, b.value);
    try {
      IncludeFileKeys::FromSettings(broken);
      ADD_FAILURE() << "expected SettingsError";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(b.key), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("test.conf"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kx::rules
