// kxtool keys generate: a fresh [keys] section for a new installation.
#include <sys/random.h>
#include <CLI/CLI.hpp>

#include <iostream>

#include "digests/hex.h"
#include "platform/error.h"
#include "tools/tool_context.h"

namespace kx::tools {
namespace {

// getrandom may deliver fewer bytes than asked for, so the loop requests the rest behind those
// already stored. A failure throws, so a partly filled string is never returned.
std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::getrandom(bytes.data() + done, count - done, 0);
    if (n < 0) throw Error("cannot read random bytes from the kernel");
    done += static_cast<size_t>(n);
  }
  return bytes;
}

void PrintKeys(std::ostream& out) {
  // The cast comes first because char may be signed and a negative remainder could make the sum
  // zero or less. The result lies in 1 to 255: byte 0 gives 1, 254 gives 255 and 255 gives 1
  // again. It is an int, so it prints as a number and not as a character.
  const auto modulus = 1 + static_cast<uint8_t>(RandomBytes(1)[0]) % 255;
  out << "[keys]\n"
      << "container_key_table = " << digests::BytesToHexUpper(RandomBytes(40)) << "\n"
      << "line_key_table = " << digests::BytesToHexUpper(RandomBytes(40)) << "\n"
      << "line_scramble_modulus = " << modulus << "\n"
      << "cipher_fill_byte = " << digests::BytesToHexUpper(RandomBytes(1)) << "\n"
      << "hashtree_key = " << digests::BytesToHexUpper(RandomBytes(16)) << "\n"
      << "lassh_key = " << digests::BytesToHexUpper(RandomBytes(5)) << "\n";
}

}  // namespace

void AddKeysCommands(CLI::App& app, ToolContext& /*ctx*/) {
  auto* keys = app.add_subcommand("keys", "format keys of the data files");
  keys->require_subcommand(1);
  keys->add_subcommand("generate", "print a fresh [keys] section with random values")->callback([] {
    PrintKeys(std::cout);
  });
}

}  // namespace kx::tools
