/*
 * Runs a shell command with its three standard streams tied to files in a temporary folder, then
 * returns the exit code and both captured texts. The kxtool helpers just build a command line and
 * end in RunCommand.
 */
#include "tests/support/program_run.h"

#include <sys/wait.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace kx::testing {

ProgramRun RunCommand(const std::string& command_line, const std::string& work_dir,
                      const std::string& input) {
  const TempDir capture;
  const std::string in = capture.Write("in.txt", input);
  // The parentheses make the redirections cover the whole command line: for `a; b` both parts are
  // captured. A 2>&1 inside them still wins, sending errors to out.txt.
  std::string command = "(" + command_line + ") <'" + in + "' >'" + capture.path() +
                        "/out.txt' 2>'" + capture.path() + "/err.txt'";
  if (!work_dir.empty()) command = "cd '" + work_dir + "' && " + command;
  const int status = std::system(command.c_str());
  ProgramRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = capture.Read("out.txt");
  run.err = capture.Read("err.txt");
  return run;
}

ProgramRun RunKxtool(const std::string& arguments, const std::string& work_dir,
                     const std::string& input) {
  return RunCommand("'" + BuildDir() + "/kxtool' " + arguments, work_dir, input);
}

ProgramRun RunKxtoolMerged(const std::string& arguments) { return RunKxtool(arguments + " 2>&1"); }

ProgramRun RunKxtoolWithConfigIn(const std::string& dir, const std::string& arguments) {
  return RunKxtool("--config kx.conf " + arguments, dir);
}

}  // namespace kx::testing
