// kxtool rdi end to end: pack a text file in both forms, read it back with
// cat, and check the one-line errors a user can cause.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

// Packs small rule files with the tool, reads them back with its cat command, and compares text,
// exit codes and the state of the output path. SetUp writes one settings file with the keys, and
// Tool puts that file in front of a command, so pack and cat work with the same keys. The tests
// run the tool with its two output streams merged, which lets them check messages and results in
// one string.
class KxtoolRdiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.Write("kx.conf",
                         "[keys]\n"
                         "container_key_table = " +
                             std::string(80, '3') +
                             "\n"
                             "line_key_table = " +
                             std::string(80, 'C') +
                             "\n"
                             "line_scramble_modulus = 11\n"
                             "cipher_fill_byte = 5A\n");
  }
  // Returns only the argument string and runs nothing, so a table of cases can mix these commands
  // with ones that name another settings file.
  std::string Tool(const std::string& arguments) const {
    return "--config '" + config_ + "' " + arguments;
  }

  testing::TempDir dir_;
  std::string config_;
};

TEST_F(KxtoolRdiTest, PackThenCatGivesTheLinesBack) {
  // The input mixes CRLF, LF, an empty line and a last line with no line end. After the round trip
  // each line ends in a single LF, so "last" gains one.
  const std::string in = dir_.Write("in.txt", "first rule\r\n##hidden rule\n#%ab\n\nlast");
  for (const char* form : {"--container", "--lines"}) {
    SCOPED_TRACE(form);
    const std::string out = dir_.path() + "/out.rdi";
    const testing::ProgramRun pack =
        testing::RunKxtoolMerged(Tool(std::string("rdi pack ") + form + " " + in + " " + out));
    ASSERT_EQ(pack.exit_code, 0) << pack.out;
    // The packed file must not show the rule text in the clear; without this check a pack that
    // merely copied its input could pass.
    EXPECT_EQ(dir_.Read("out.rdi").find("hidden rule"), std::string::npos);
    // The cat command is not told which form was packed, so it has to find that out from the file
    // itself.
    const testing::ProgramRun cat = testing::RunKxtoolMerged(Tool("rdi cat " + out));
    EXPECT_EQ(cat.exit_code, 0) << cat.out;
    EXPECT_EQ(cat.out, "first rule\n##hidden rule\n#%ab\n\nlast\n");
  }
}

TEST_F(KxtoolRdiTest, UserErrorsGiveOneLineAndExitCode2) {
  const std::string in = dir_.Write("in.txt", "rule\n");
  // Begins with the letters RDI but goes on as plain text, so the failure comes from unpacking the
  // content and not from a missing file.
  const std::string damaged = dir_.Write("damaged.rdi", "RDI and some text");
  const struct {
    std::string arguments;
    const char* says;
  } cases[] = {
      {Tool("rdi cat " + dir_.path() + "/missing.rdi"), "does not exist"},
      {Tool("rdi cat " + damaged), "does not inflate"},
      {Tool("rdi pack " + in + " " + dir_.path() + "/x.rdi"), "--container or --lines"},
      {Tool("rdi pack --lines " + dir_.path() + "/none.txt x.rdi"), "cannot read"},
      {"--config '" + dir_.path() + "/none.conf' rdi cat " + damaged, "settings file"},
      {"--config '" + dir_.path() + "' rdi cat " + damaged, "is a folder"},
      {"--config '" + dir_.Write("nokeys.conf", "[keys]\n") + "' rdi cat " + damaged,
       "container_key_table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const testing::ProgramRun run = testing::RunKxtoolMerged(c.arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    // The first line break is also the last character, which means the message is exactly one
    // line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  }
}

TEST_F(KxtoolRdiTest, PackWritesThroughASymbolicLinkOut) {
  const std::string in = dir_.Write("in.txt", "rule one\nrule two\n");
  // A link to a private file: the file gets the rules and keeps its mode.
  const std::string file = dir_.Write("real/rules.rdi", "old");
  // A mode stricter than the usual default makes it visible if the tool replaces the file with a
  // new one instead of writing into it.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const std::string to_file = dir_.path() + "/to-file.rdi";
  // The target is relative, so it counts from the folder of the link and not from the tool's
  // working folder.
  ASSERT_EQ(::symlink("real/rules.rdi", to_file.c_str()), 0);
  // A link to a named pipe, as /dev/stdout is a link to a pipe or a
  // terminal: the rules go into the pipe. Its read end is open and the
  // packed file fits in the pipe's buffer, so nothing waits.
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string to_fifo = dir_.path() + "/to-fifo.rdi";
  ASSERT_EQ(::symlink(fifo.c_str(), to_fifo.c_str()), 0);
  // With O_NONBLOCK this open returns at once though nobody writes yet. It must come before the
  // pack runs: opening a pipe for writing waits until there is a reader.
  const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_end, 0);

  for (const std::string& out : {to_file, to_fifo}) {
    SCOPED_TRACE(out);
    const testing::ProgramRun pack =
        testing::RunKxtoolMerged(Tool("rdi pack --container " + in + " " + out));
    EXPECT_EQ(pack.exit_code, 0) << pack.out;
    std::error_code ec;
    // Writing a temporary file and renaming it over the path would turn the link into a plain
    // file.
    EXPECT_TRUE(std::filesystem::is_symlink(out, ec));
  }
  std::string piped;
  char buffer[4096];
  // The tool has exited and closed its write end, so once the buffered bytes are read, read
  // returns 0 and the loop ends.
  for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;)
    piped.append(buffer, size_t(n));
  ::close(read_end);
  const std::string from_pipe = dir_.Write("from-pipe.rdi", piped);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const std::string& packed : {file, from_pipe}) {
    const testing::ProgramRun cat = testing::RunKxtoolMerged(Tool("rdi cat " + packed));
    EXPECT_EQ(cat.out, "rule one\nrule two\n") << packed;
  }
}

}  // namespace
}  // namespace kx
