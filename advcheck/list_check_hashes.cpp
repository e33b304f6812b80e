/*
 * Compares checksums of the whole file or of a range at its start or end with the value in the
 * parameter. The reading is left to file_, and its key supplies the size that places a range at
 * the end.
 */
#include "advcheck/list_check.h"

#include <string>

namespace kx::advcheck {

Verdict ListCheck::EvaluateHashes(const Param& p) {
  const FileKey& key = file_.key();
  switch (p.kind) {
    case Kind::kMd5:
      return Digest(file_.Md5(), p.value, "MD5");
    case Kind::kCrc32: {
      const auto wanted = ParseHex32(p.value);
      // The length is checked separately so that a value of any other length is refused instead of
      // being compared as a number.
      if (!wanted || p.value.size() != 8) return Malformed("8 hexadecimal digits");
      const auto actual = file_.Crc32();
      if (!actual) return Fails("CRC-32 cannot be read");
      return Test(*actual == *wanted, "CRC-32 differs");
    }
    case Kind::kSizeMd5: {
      const auto [length_text, hash] = SplitFirst(p.value, '|');
      const auto length = ParseDecimal(length_text);
      if (!length || !hash) return Malformed("SIZE|HASH");
      return Digest(file_.RangeMd5(0, *length), *hash, "MD5 of the first bytes");
    }
    case Kind::kEndMd5: {
      // The hash is taken off from the right first, which leaves "SIZE" or "SIZE|DELTA"; a missing
      // DELTA means 0.
      const auto [numbers, hash] = SplitLast(p.value, '|');
      const auto [length_text, delta_text] = SplitFirst(numbers, '|');
      const auto length = ParseDecimal(length_text);
      const auto delta = delta_text ? ParseDecimal(*delta_text) : std::optional<uint64_t>(0);
      if (!hash || !length || !delta) return Malformed("SIZE|DELTA|HASH");
      // Testing delta first keeps the unsigned subtractions from wrapping. For 1000 bytes and
      // "100|20|HASH" the range starts at 1000 - 20 - 100 = 880 and ends before byte 980.
      if (*delta > key.size || *length > key.size - *delta) {
        return Fails("file shorter than the range");
      }
      return Digest(file_.RangeMd5(key.size - *delta - *length, *length), *hash,
                    "MD5 of the last bytes");
    }

    default:
      break;
  }
  // Not reached: EvaluateOrThrow sends this function only its family's kinds.
  return Fails("not supported by this library");
}

}  // namespace kx::advcheck
