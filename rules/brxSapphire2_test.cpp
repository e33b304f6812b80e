/*
 * Checks the cipher against fixed bytes computed elsewhere, against a second key schedule that
 * must disagree with it, and against itself, by sending the same data along two routes. A cipher
 * carries its chain from call to call, so a check that needs the first output again calls Rewind
 * or builds a fresh object with the same phrase, hash name and fill byte. Many checks decrypt
 * arbitrary bytes instead of real ciphertext. This works because a wrong key or piece size shows
 * up as different output, not as an error. The hash checks compare digests with known values and
 * reuse one object through Reset.
 */
#include "rules/brxSapphire2.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>

#include "digests/hex.h"
#include "tests/support/temp_dir.h"

namespace kx::rules {
namespace {

// The expected bytes in MatchesIndependentReference hold for this fill only; the other checks
// compare ciphers with each other.
constexpr uint8_t kFill = 0x5C;

std::string Hex(std::string_view bytes) { return digests::BytesToHexLower(bytes); }

// Bytes run 3, 10, 17 and so on, cut to eight bits. As 7 is odd, a value comes back only after 256
// bytes, and neighbouring 32-byte blocks differ, so a mix-up of blocks would show.
std::string Counting(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + 3);
  return out;
}

// Reset comes first so that one hash object can serve many inputs. The digest is copied out
// because the object's own bytes hold only until the next Reset.
std::string DigestOf(THash& hash, std::string_view data) {
  hash.Reset();
  hash.Absorb(data);
  hash.Finish();
  return std::string(reinterpret_cast<const char*>(hash.Digest()), hash.DigestSize());
}

// The published Sapphire II key schedule (sum = cards[sum] + key byte),
// written out from its description to show that ours differs from it.
std::array<uint8_t, 256> PublishedScheduleCards(std::string_view key) {
  // The key must hold at least one byte, since key[position] is read before the length is looked
  // at. Both position and sum carry over from one card to the next, so each swap depends on the
  // key bytes used before it.
  std::array<uint8_t, 256> cards;
  std::iota(cards.begin(), cards.end(), 0);
  size_t position = 0;
  uint8_t sum = 0;
  for (unsigned i = 255; i >= 1; --i) {
    // Grows to the smallest number of the form 2^k - 1 that is not below i: 7 for i = 5, 255 for i
    // = 200. Masking with it keeps the draws that must be thrown away to fewer than half of the
    // range.
    unsigned mask = 1;
    while (mask < i) mask = (mask << 1) + 1;
    unsigned u = 0;
    int tries = 0;
    do {
      sum = static_cast<uint8_t>(cards[sum] + static_cast<uint8_t>(key[position]));
      // When the key runs out it starts again, and its length goes into the sum, so a second pass
      // over a short key does not simply repeat the first.
      if (++position == key.size()) {
        position = 0;
        sum = static_cast<uint8_t>(sum + key.size());
      }
      u = mask & sum;
      // Draws above i are thrown away and drawn again. From the twelfth draw on, the remainder by
      // i forces a value of 0 to i - 1, which ends the loop for keys that keep missing.
      if (++tries > 11) u %= i;
    } while (u > i);
    std::swap(cards[i], cards[u]);
  }
  return cards;
}

// Computed with a separate script written from the algorithm's description:
// MD5 key of "secret phrase", fill byte 0x5C, bytes 0..69 encrypted in one
// call (two whole blocks and a 6-byte tail).
TEST(TSapphire, MatchesIndependentReference) {
  // 70 bytes make blocks at 0 and 32 and a tail at 64, so one fixed value covers both ways of
  // chaining. The expected text has 140 hex digits, two a byte.
  std::string plain(70, '\0');
  std::iota(plain.begin(), plain.end(), 0);
  TSapphire cipher("secret phrase", "MD5", kFill);
  const std::string encrypted = cipher.EncryptText(plain);
  EXPECT_EQ(Hex(encrypted),
            "7c2b05c5651b14a0422e3cce8ab35dcfb52c9b28ef07faa3dfa40e3841418ef6"
            "6a05e78c304a7e062d791ceb029481a12dccc724c6a7ea8c6af6e7f1f06391c4"
            "1a7f1764f028");
  // Encrypting moved the chain on, so the same object must go back to its start before it can read
  // its own output.
  cipher.Rewind();
  EXPECT_EQ(cipher.DecryptText(encrypted), plain);
  // Pins the first 16 cards of a raw three-byte key, so a fault in the key schedule can be told
  // from one in the chaining or the hash.
  EXPECT_EQ(
      Hex(std::string_view(
          reinterpret_cast<const char*>(SapphireState::Keyed("\x01\x02\x03").cards.data()), 16)),
      "858297f24673d89ff5cc7c98e5e0dfa1");
}

TEST(TSapphire, KeyScheduleDiffersFromPublishedOne) {
  // The last key begins with a zero byte and needs its explicit length 3. Taken as a C string it
  // would be empty, which PublishedScheduleCards cannot handle.
  for (std::string_view key : {std::string_view("\x2A"), std::string_view("pass phrase"),
                               std::string_view("\x00\xFF\x10", 3)}) {
    SCOPED_TRACE(Hex(key));
    const SapphireState ours = SapphireState::Keyed(key);
    EXPECT_NE(ours.cards, PublishedScheduleCards(key));
    // Sorting a copy and comparing it with 0 to 255 shows that each value occurs exactly once; a
    // lost or doubled card would break decryption.
    std::array<uint8_t, 256> sorted = ours.cards;
    std::sort(sorted.begin(), sorted.end());
    std::array<uint8_t, 256> identity;
    std::iota(identity.begin(), identity.end(), 0);
    EXPECT_EQ(sorted, identity) << "cards must stay a permutation";
  }
  EXPECT_EQ(SapphireState::Keyed("").cards, SapphireState::Unkeyed().cards);
}

// A tail of 1..31 bytes ends a call's chaining differently from a whole
// block: pieces decrypt like one call only when they are whole blocks.
TEST(TSapphire, PiecesMatchOneCallOnlyForWholeBlocks) {
  // The last case has a total of two whole blocks, yet cutting at 33 leaves a 1-byte tail in the
  // first call and 31 bytes in the second, so the results part.
  const struct {
    size_t total;
    size_t first;
    bool same;
  } cases[] = {{64, 32, true}, {96, 64, true}, {40, 20, false}, {64, 33, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " as " + std::to_string(c.first) + "+rest");
    const std::string data = Counting(c.total);
    TSapphire whole("phrase", "RIPEMD256", kFill);
    TSapphire pieces("phrase", "RIPEMD256", kFill);
    const std::string one = whole.DecryptText(data);
    std::string two = pieces.DecryptText(data.substr(0, c.first));
    two += pieces.DecryptText(data.substr(c.first));
    EXPECT_EQ(one == two, c.same);
    // Rounds the cut down to whole blocks: 33 gives 32 bytes that must still agree, and 20 gives
    // 0, which compares two empty strings.
    EXPECT_EQ(one.substr(0, c.first / 32 * 32), two.substr(0, c.first / 32 * 32));
  }
}

TEST(TSapphire, RoundTripsAndRewindRepeats) {
  // Sizes lie on both sides of the block border: a lone tail, an exact block, a block with one
  // byte more, and several blocks.
  for (size_t size : {1, 31, 32, 33, 64, 100}) {
    SCOPED_TRACE(size);
    const std::string plain = Counting(size);
    TSapphire writer("phrase", "RIPEMD256", kFill);
    const std::string first = writer.EncryptText(plain);
    const std::string second = writer.EncryptText(plain);
    // At size 1 this compares single bytes, which can coincide by chance under another phrase or
    // fill. It holds for the fixed inputs used here.
    EXPECT_NE(first, plain);
    EXPECT_NE(first, second) << "the chain moves on";
    writer.Rewind();
    EXPECT_EQ(writer.EncryptText(plain), first);

    // Reads the two texts in the order and sizes they were written in, which keeps its chain in
    // step with the writer's.
    TSapphire reader("phrase", "RIPEMD256", kFill);
    EXPECT_EQ(reader.DecryptText(first), plain);
    EXPECT_EQ(reader.DecryptText(second), plain);
  }
}

TEST(TSapphire, EveryKeyInputChangesTheOutput) {
  const std::string data = Counting(48);
  const std::string base = TSapphire("phrase", "RIPEMD256", kFill).DecryptText(data);
  // The control: two objects built alike must agree, or the inequalities below would prove
  // nothing.
  EXPECT_EQ(TSapphire("phrase", "RIPEMD256", kFill).DecryptText(data), base);
  EXPECT_NE(TSapphire("phrasE", "RIPEMD256", kFill).DecryptText(data), base);
  EXPECT_NE(TSapphire("phrase", "MD5", kFill).DecryptText(data), base);
  EXPECT_NE(TSapphire("phrase", "RIPEMD256", kFill + 1).DecryptText(data), base);
  // The given vector is the plain fill block, while the derived one is that block encrypted.
  // Different output under the same raw key "k" shows that the encryption step is really taken.
  TSapphire given_vector("", "", kFill);
  TSapphire::Block vector{};
  vector.fill(kFill);
  given_vector.Init("k", vector);
  TSapphire derived_vector("", "", kFill);
  derived_vector.Init("k");
  EXPECT_NE(given_vector.DecryptText(data), derived_vector.DecryptText(data));
}

TEST(TSapphire, HashNameSelectsTheRawKey) {
  THash_MD5 md5;
  THash_RipeMD256 ripemd;
  THash_Sapphire320 sapphire;
  const std::string md5_key = DigestOf(md5, "phrase");
  const std::string ripemd_key = DigestOf(ripemd, "phrase");
  const std::string sapphire_key = DigestOf(sapphire, "phrase");
  const struct {
    const char* name;
    const char* selected;
    const std::string* raw_key;
  } cases[] = {
      {"RIPEMD256", "RIPEMD256", &ripemd_key},
      {"ripemd256", "RIPEMD256", &ripemd_key},
      {"MD5", "MD5", &md5_key},
      {"", "MD5", &md5_key},
      {"SHA1", "MD5", &md5_key},
      {"RIPEMD-256", "MD5", &md5_key},
      {"Sapphire320", "SAPPHIRE320", &sapphire_key},
  };
  const std::string data = Counting(40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSapphire by_name("phrase", c.name, kFill);
    EXPECT_STREQ(by_name.hash_name(), c.selected);
    // Init takes the digest as a raw key and bypasses the hash, so equal output proves which
    // digest the name led to.
    TSapphire by_key("", "", kFill);
    by_key.Init(*c.raw_key);
    EXPECT_EQ(by_name.DecryptText(data), by_key.DecryptText(data));
  }
  EXPECT_EQ(md5_key.size(), 16u);

  // Starts from a choice other than the default, so falling back to MD5 on an unknown name would
  // be noticed.
  TSapphire cipher("", "RIPEMD256", kFill);
  cipher.SelectHash("no such hash");
  EXPECT_STREQ(cipher.hash_name(), "RIPEMD256") << "an unknown name keeps the choice";
}

TEST(TSapphire, UnusableUntilKeyed) {
  TSapphire cipher("", "RIPEMD256", kFill);
  EXPECT_FALSE(cipher.initialized());
  // Caught by hand because the code and the message are both checked; FAIL leaves the test when
  // nothing is thrown.
  try {
    cipher.DecryptText("x");
    FAIL() << "expected ECipherException";
  } catch (const ECipherException& e) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_STREQ(e.what(), "TSapphire is not initialized call Init() or InitKey() before.");
  }
  cipher.InitKey("phrase");
  EXPECT_TRUE(cipher.initialized());
  EXPECT_NO_THROW(cipher.DecryptText("x"));
  cipher.Wipe();
  EXPECT_THROW(cipher.EncryptText("x"), ECipherException);
  std::stringstream stream("data");
  EXPECT_THROW(cipher.DecryptStream(stream, 4), ECipherException);
}

// The 20-byte pieces leave a tail, so an empty call that ended the chain once more would change
// the second piece.
TEST(TSapphire, EmptyTextLeavesTheChain) {
  const std::string data = Counting(20);
  TSapphire plain_run("phrase", "RIPEMD256", kFill);
  TSapphire with_empty("phrase", "RIPEMD256", kFill);
  std::string expected = plain_run.DecryptText(data);
  expected += plain_run.DecryptText(data);
  std::string got = with_empty.DecryptText(data);
  EXPECT_EQ(with_empty.DecryptText(""), "");
  got += with_empty.DecryptText(data);
  EXPECT_EQ(got, expected);
}

TEST(TSapphire, DecryptStreamEqualsOneBufferCall) {
  // This is 13288 bytes, or three full pieces and one of 1000. A piece of 4096 is 128 whole
  // blocks, so cutting there does not disturb the chain, and only the final 8 bytes form a tail.
  const std::string data = Counting(3 * TSapphire::kStreamPieceSize + 1000);
  TSapphire reference("phrase", "RIPEMD256", kFill);
  const std::string expected = reference.DecryptText(data);

  {  // from the current position, for a count
    std::istringstream source("head" + data);
    source.seekg(4);
    std::ostringstream sink;
    TSapphire cipher("phrase", "RIPEMD256", kFill);
    EXPECT_EQ(cipher.DecryptStream(source, sink, static_cast<int64_t>(data.size())),
              static_cast<int64_t>(data.size()));
    EXPECT_EQ(sink.str(), expected);
  }
  {  // a negative count rewinds and takes the whole source
    std::istringstream source(data);
    // Moves away from the start on purpose: without the rewind, the first 100 bytes would be
    // missing from the output.
    source.seekg(100);
    std::ostringstream sink;
    TSapphire cipher("phrase", "RIPEMD256", kFill);
    cipher.DecryptStream(source, sink, -1);
    EXPECT_EQ(sink.str(), expected);
  }
  {  // a count beyond the end stops where the source ends
    std::istringstream source(data);
    std::ostringstream sink;
    TSapphire cipher("phrase", "RIPEMD256", kFill);
    EXPECT_EQ(cipher.DecryptStream(source, sink, 1 << 20), static_cast<int64_t>(data.size()));
    EXPECT_EQ(sink.str(), expected);
  }
  {  // in place over a file, whose stream has one position for both ways
    testing::TempDir dir;
    const std::string path = dir.Write("body", data);
    // Binary mode keeps the platform from translating line ends, which would change bytes and
    // lengths.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    TSapphire cipher("phrase", "RIPEMD256", kFill);
    cipher.DecryptStream(file, -1);
    // Closing flushes the written bytes before the file is read back.
    file.close();
    EXPECT_EQ(dir.Read("body"), expected);
  }
}

TEST(THash, PublishedRipemd256Vectors) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
      {"a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
      {"abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
      {"message digest", "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
      {"abcdefghijklmnopqrstuvwxyz",
       "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "3843045583aac6c8c8d9128573e7a9809afb2a0f34ccc36ea9e72f16f6368e3f"},
      {std::string(1000000, 'a'),
       "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
  };
  // One object takes every input in turn, so state left over by Reset would spoil the next digest.
  // The 56-byte input leaves no room for the padding and the length in its first 64-byte block.
  THash_RipeMD256 hash;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 30));
    EXPECT_EQ(Hex(DigestOf(hash, c.input)), c.hex);
  }
  THash_MD5 md5;
  EXPECT_EQ(Hex(DigestOf(md5, "abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(THash, Sapphire320IsRepeatableAndSensitive) {
  THash_Sapphire320 hash;
  const std::string a = DigestOf(hash, "phrase");
  EXPECT_EQ(a.size(), 40u);
  EXPECT_EQ(DigestOf(hash, "phrase"), a);
  EXPECT_NE(DigestOf(hash, "phrasf"), a);
  // A single zero byte must not hash like no input at all, which guards the part that the length
  // plays.
  EXPECT_NE(DigestOf(hash, ""), DigestOf(hash, std::string(1, '\0')));
}

}  // namespace
}  // namespace kx::rules
