// Runs a program the way an operator would, capturing what it prints.
#ifndef KX_TESTS_SUPPORT_PROGRAM_RUN_H_
#define KX_TESTS_SUPPORT_PROGRAM_RUN_H_

#include <string>

namespace kx::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `command_line` with the shell (arguments quoted by the caller), in
// `work_dir` when given, with `input` on standard input.
ProgramRun RunCommand(const std::string& command_line, const std::string& work_dir = "",
                      const std::string& input = "");

// Runs build/kxtool with `arguments` (quoted for the shell).
ProgramRun RunKxtool(const std::string& arguments, const std::string& work_dir = "",
                     const std::string& input = "");

// Runs build/kxtool with `arguments`; standard error joins standard output in
// `out`, in the order the tool wrote them.
ProgramRun RunKxtoolMerged(const std::string& arguments);

// Runs build/kxtool in `dir` with the settings file `dir`/kx.conf.
ProgramRun RunKxtoolWithConfigIn(const std::string& dir, const std::string& arguments);

}  // namespace kx::testing

#endif  // KX_TESTS_SUPPORT_PROGRAM_RUN_H_
