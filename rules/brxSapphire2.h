// The Sapphire II stream cipher behind a 32-byte block chaining layer, and
// the hashes that turn a pass phrase into its key.
//
// The include files of the rule database are encrypted with it. The byte
// transformation is the published Sapphire II one; the key schedule is not:
// its running sum adds the key byte to the previous sum instead of to a card
// looked up by that sum, so a cipher built on the published schedule cannot
// read our files (see SapphireState::Keyed).
//
//   TSapphire cipher(pass_phrase, "RIPEMD256", fill_byte);
//   std::string plain = cipher.DecryptText(encrypted);
//
// Every EncryptBuffer/DecryptBuffer call continues one chain. Whole 32-byte
// blocks chain the same however a buffer is cut, but a tail of 1 to 31 bytes
// ends a call's chaining differently from a whole block: data decrypts only
// in pieces of the sizes it was encrypted in (any multiple of 32 is safe).
//
// A cipher object and its hash are used by one thread at a time. Objects that
// hold key material overwrite it before they are freed.
#ifndef KX_RULES_BRXSAPPHIRE2_H_
#define KX_RULES_BRXSAPPHIRE2_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "digests/digests.h"
#include "platform/error.h"

namespace kx::rules {

// Overwrites `size` bytes with `fill` in a way the compiler may not drop,
// even when the memory is freed right after.
void WipeBytes(void* data, size_t size, uint8_t fill = 0);
// Overwrites the string's bytes with zeros and empties it.
void WipeString(std::string& text);

// A failure of the cipher. code() is one of the codes below.
class ECipherException : public Error {
 public:
  // The object was used before Init or InitKey made it usable.
  static constexpr int32_t kNotInitialized = 3;

  ECipherException(int32_t code, const std::string& message) : Error(message), code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// The 261-byte state of the Sapphire II byte transformation.
struct SapphireState {
  uint8_t rotor = 0;
  uint8_t ratchet = 0;
  uint8_t avalanche = 0;
  uint8_t last_plain = 0;
  uint8_t last_cipher = 0;
  std::array<uint8_t, 256> cards{};

  // The published starting state without a key: rotor 1, ratchet 3,
  // avalanche 5, last plain 7, last cipher 11, card i = 255 - i.
  static SapphireState Unkeyed();
  // The state our key schedule builds from `key` (only its first 1024 bytes
  // count); the unkeyed state for an empty key.
  static SapphireState Keyed(std::string_view key);

  // One step of the byte transformation; the state moves on.
  uint8_t Encrypt(uint8_t plain);
  uint8_t Decrypt(uint8_t cipher);
};

// A hash that turns a pass phrase into raw key bytes. Reset, Absorb any
// number of times, Finish, then Digest() holds DigestSize() bytes until the
// next Reset. The base class is the empty hash (no digest). Every kind zeroes
// its digest when it is destroyed. Not copyable, not movable.
class THash {
 public:
  THash() = default;
  virtual ~THash() = default;
  THash(const THash&) = delete;
  THash& operator=(const THash&) = delete;

  virtual void Reset() {}
  virtual void Absorb(std::string_view /*data*/) {}
  virtual void Finish() {}
  // The digest bytes inside the object; writable so that the cipher can
  // encrypt a key over in place.
  virtual uint8_t* Digest() { return nullptr; }
  virtual size_t DigestSize() const { return 0; }
};

// MD5 (RFC 1321): 16 bytes. Selected by "MD5"; the default kind.
class THash_MD5 final : public THash {
 public:
  static constexpr size_t kDigestSize = 16;
  THash_MD5();
  ~THash_MD5() override;
  void Reset() override;
  void Absorb(std::string_view data) override;
  void Finish() override;
  uint8_t* Digest() override { return digest_.data(); }
  size_t DigestSize() const override { return kDigestSize; }

 private:
  digests::Md5 md5_;
  digests::Md5Digest digest_{};
};

// RIPEMD-256: 32 bytes. Selected by "RIPEMD256"; the kind include files use.
class THash_RipeMD256 final : public THash {
 public:
  static constexpr size_t kDigestSize = 32;
  THash_RipeMD256();
  ~THash_RipeMD256() override;
  void Reset() override;
  void Absorb(std::string_view data) override;
  void Finish() override;
  uint8_t* Digest() override { return digest_.data(); }
  size_t DigestSize() const override { return kDigestSize; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::array<uint8_t, kDigestSize> digest_{};
};

// A 40-byte hash built on the Sapphire II byte step: the input runs through
// the encryption step from the unkeyed state; Finish absorbs a fixed run and
// a trailer holding the bit count, and takes the digest from the last cipher
// byte after each trailer byte. Selected by "SAPPHIRE320"; no file uses it.
class THash_Sapphire320 final : public THash {
 public:
  static constexpr size_t kDigestSize = 40;
  THash_Sapphire320();
  ~THash_Sapphire320() override;
  void Reset() override;
  void Absorb(std::string_view data) override;
  void Finish() override;
  uint8_t* Digest() override { return digest_.data(); }
  size_t DigestSize() const override { return kDigestSize; }

 private:
  SapphireState state_;
  uint64_t byte_count_ = 0;
  std::array<uint8_t, kDigestSize> digest_{};
};

// A kind of hash: its name and how to make one.
struct HashKind {
  const char* name;
  std::unique_ptr<THash> (*create)();
};

// The kind a name selects ("MD5", "RIPEMD256", "SAPPHIRE320", ASCII letters
// in either case), or nullptr for any other name.
const HashKind* FindHashKind(std::string_view name);
// The kind a cipher uses until another is selected: MD5.
const HashKind& DefaultHashKind();

// The cipher object. See the file comment for the chaining rule.
//
// Not copyable, not movable. Throws ECipherException (code 3) when used
// before it is initialised; stream errors pass through from DecryptStream.
class TSapphire {
 public:
  static constexpr size_t kBlockSize = 32;
  // Raw keys longer than this are cut without an error.
  static constexpr size_t kMaxKeySize = 1024;
  // Streams are decrypted through one buffer of this size.
  static constexpr size_t kStreamPieceSize = 4096;
  using Block = std::array<uint8_t, kBlockSize>;

  // Selects the hash by `hash_name` (see SelectHash), wipes the state and,
  // when `pass_phrase` is not empty, keys the cipher with InitKey. An empty
  // pass phrase leaves it unusable until Init or InitKey.
  // `fill_byte` is the installation's fixed fill of the vector (setting
  // [keys] cipher_fill_byte); writer and reader must agree on it.
  TSapphire(std::string_view pass_phrase, std::string_view hash_name, uint8_t fill_byte);
  ~TSapphire();  // wipes
  TSapphire(const TSapphire&) = delete;
  TSapphire& operator=(const TSapphire&) = delete;

  // "MD5", "RIPEMD256" or "SAPPHIRE320" in any letter case selects that
  // hash for the next InitKey; any other name keeps the current choice.
  void SelectHash(std::string_view name);
  // The name of the selected hash kind.
  const char* hash_name() const;

  // Keys the cipher with raw key bytes (the first 1024 count; an empty key
  // gives the unkeyed state). Without a vector, the vector is the
  // encryption of the fill block. The chain starts at the keyed point.
  void Init(std::string_view key, const std::optional<Block>& vector = std::nullopt);
  // Keys the cipher with the selected hash of the pass phrase's bytes, then
  // stands at the start of the chain.
  void InitKey(std::string_view pass_phrase, const std::optional<Block>& vector = std::nullopt);
  // Back to the start of the chain: the next call repeats the first output.
  void Rewind();
  // Overwrites all state; the object is unusable until Init or InitKey.
  void Wipe();

  // True after Init or InitKey, false after Wipe.
  bool initialized() const;

  // `source` and `destination` may be the same memory.
  void EncryptBuffer(const void* source, void* destination, size_t count);
  void DecryptBuffer(const void* source, void* destination, size_t count);
  // One buffer call over all bytes of `text`; the result has its length.
  std::string EncryptText(std::string_view text);
  std::string DecryptText(std::string_view text);

  // Decrypts `count` bytes from the source's reading position to the
  // destination's writing position in 4096-byte pieces, stopping early
  // without an error when the source ends. A negative count means the whole
  // source, rewound to its start first. Returns the number of bytes done.
  // Throws kx::Error when a stream reports a read or write failure.
  int64_t DecryptStream(std::istream& source, std::ostream& destination, int64_t count);
  // The same in place: the decrypted bytes are written back over the ones
  // read, reading and writing positions kept apart.
  int64_t DecryptStream(std::iostream& stream, int64_t count);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx::rules

#endif  // KX_RULES_BRXSAPPHIRE2_H_
