#include "rules/brxSapphire2.h"

#include <cryptopp/ripemd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "digests/ascii.h"

namespace kx::rules {

void WipeBytes(void* data, size_t size, uint8_t fill) {
  if (size == 0) return;
  std::memset(data, fill, size);
  // The empty asm takes the pointer and clobbers memory, so the stores above
  // count as observed and survive even right before a free.
  asm volatile("" : : "r"(data) : "memory");
}

void WipeString(std::string& text) {
  WipeBytes(text.data(), text.size());
  text.clear();
}

// ---------------------------------------------------------------- state

SapphireState SapphireState::Unkeyed() {
  SapphireState s;
  s.rotor = 1;
  s.ratchet = 3;
  s.avalanche = 5;
  s.last_plain = 7;
  s.last_cipher = 11;
  for (int i = 0; i < 256; ++i) s.cards[i] = static_cast<uint8_t>(255 - i);
  return s;
}

namespace {

// Builds the keyed state into `s` so that no copy of it is left behind.
// The published schedule draws with sum = cards[sum] + key byte; ours drops
// the card lookup and keeps a plain running sum of the key bytes (plus the
// key length at every wrap). The rest follows the published schedule.
void BuildKeyedState(std::string_view key, SapphireState& s) {
  const size_t n = std::min(key.size(), TSapphire::kMaxKeySize);
  if (n == 0) {
    s = SapphireState::Unkeyed();
    return;
  }
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  for (int i = 0; i < 256; ++i) s.cards[i] = static_cast<uint8_t>(i);
  size_t position = 0;
  uint8_t sum = 0;
  auto pick = [&](unsigned limit) -> unsigned {
    unsigned mask = 1;
    while (mask < limit) mask = (mask << 1) + 1;
    unsigned u = 0;
    int tries = 0;
    do {
      sum = static_cast<uint8_t>(sum + k[position]);
      if (++position == n) {
        position = 0;
        sum = static_cast<uint8_t>(sum + n);
      }
      u = mask & sum;
      // After eleven misses the draw is forced into range.
      if (++tries >= 12) u %= limit;
    } while (u > limit);
    return u;
  };
  for (unsigned i = 255; i >= 1; --i) std::swap(s.cards[i], s.cards[pick(i)]);
  s.rotor = s.cards[1];
  s.ratchet = s.cards[3];
  s.avalanche = s.cards[5];
  s.last_plain = s.cards[7];
  s.last_cipher = s.cards[sum];
}

// Runs byte steps with the five counters held in locals and writes them
// back when it goes. Bytes stored through uint8_t pointers may alias the
// state as far as the compiler knows, which would otherwise make it reload
// and store the counters around every byte; this keeps the hot loops tight.
class Stepper {
 public:
  explicit Stepper(SapphireState& s)
      : s_(s),
        c_(s.cards.data()),
        rotor_(s.rotor),
        ratchet_(s.ratchet),
        avalanche_(s.avalanche),
        last_plain_(s.last_plain),
        last_cipher_(s.last_cipher) {}
  ~Stepper() {
    s_.rotor = rotor_;
    s_.ratchet = ratchet_;
    s_.avalanche = avalanche_;
    s_.last_plain = last_plain_;
    s_.last_cipher = last_cipher_;
  }
  Stepper(const Stepper&) = delete;
  Stepper& operator=(const Stepper&) = delete;

  uint8_t Encrypt(uint8_t plain) {
    const uint8_t out = plain ^ NextKeyByte();
    last_plain_ = plain;
    last_cipher_ = out;
    return out;
  }

  uint8_t Decrypt(uint8_t cipher) {
    const uint8_t out = cipher ^ NextKeyByte();
    last_cipher_ = cipher;
    last_plain_ = out;
    return out;
  }

 private:
  // The shared first part of a step: moves the state and returns the key
  // byte of the next output.
  uint8_t NextKeyByte() {
    uint8_t* c = c_;
    ratchet_ = static_cast<uint8_t>(ratchet_ + c[rotor_]);
    rotor_ = static_cast<uint8_t>(rotor_ + 1);
    const uint8_t t = c[last_cipher_];
    c[last_cipher_] = c[ratchet_];
    c[ratchet_] = c[last_plain_];
    c[last_plain_] = c[rotor_];
    c[rotor_] = t;
    avalanche_ = static_cast<uint8_t>(avalanche_ + c[t]);
    return c[static_cast<uint8_t>(c[ratchet_] + c[rotor_])] ^
           c[c[static_cast<uint8_t>(c[last_plain_] + c[last_cipher_] + c[avalanche_])]];
  }

  SapphireState& s_;
  uint8_t* c_;
  uint8_t rotor_;
  uint8_t ratchet_;
  uint8_t avalanche_;
  uint8_t last_plain_;
  uint8_t last_cipher_;
};

}  // namespace

SapphireState SapphireState::Keyed(std::string_view key) {
  SapphireState s;
  BuildKeyedState(key, s);
  return s;
}

uint8_t SapphireState::Encrypt(uint8_t plain) { return Stepper(*this).Encrypt(plain); }

uint8_t SapphireState::Decrypt(uint8_t cipher) { return Stepper(*this).Decrypt(cipher); }

// ---------------------------------------------------------------- hashes

THash_MD5::THash_MD5() = default;
THash_MD5::~THash_MD5() { WipeBytes(digest_.data(), digest_.size()); }

void THash_MD5::Reset() {
  md5_.Finish();  // discards whatever was absorbed and starts anew
  WipeBytes(digest_.data(), digest_.size());
}

void THash_MD5::Absorb(std::string_view data) { md5_.Update(data); }

void THash_MD5::Finish() { digest_ = md5_.Finish(); }

struct THash_RipeMD256::Impl {
  CryptoPP::RIPEMD256 hash;  // its working state is a SecBlock, wiped when freed
};

THash_RipeMD256::THash_RipeMD256() : impl_(std::make_unique<Impl>()) {}
THash_RipeMD256::~THash_RipeMD256() { WipeBytes(digest_.data(), digest_.size()); }

void THash_RipeMD256::Reset() {
  impl_->hash.Restart();
  WipeBytes(digest_.data(), digest_.size());
}

void THash_RipeMD256::Absorb(std::string_view data) {
  if (data.empty()) return;
  impl_->hash.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
}

void THash_RipeMD256::Finish() { impl_->hash.Final(digest_.data()); }

namespace {

// Finish absorbs this run of 256 bytes, derived from the digest size
// (byte i is 40 + 7 * i, modulo 256), so that a short input has driven the
// state through many steps before the digest is read.
uint8_t Sapphire320RunByte(size_t i) {
  return static_cast<uint8_t>(THash_Sapphire320::kDigestSize + 7 * i);
}

}  // namespace

THash_Sapphire320::THash_Sapphire320() { Reset(); }

THash_Sapphire320::~THash_Sapphire320() {
  WipeBytes(digest_.data(), digest_.size());
  WipeBytes(&state_, sizeof state_);
}

void THash_Sapphire320::Reset() {
  state_ = SapphireState::Unkeyed();
  byte_count_ = 0;
  WipeBytes(digest_.data(), digest_.size());
}

void THash_Sapphire320::Absorb(std::string_view data) {
  byte_count_ += data.size();
  for (char c : data) state_.Encrypt(static_cast<uint8_t>(c));
}

void THash_Sapphire320::Finish() {
  for (size_t i = 0; i < 256; ++i) {
    state_.Encrypt(Sapphire320RunByte(i));
  }
  byte_count_ += 256;
  // Trailer: the bit count as 64-bit little-endian in bytes 0..7, then the
  // bytes 8..39 holding their own index.
  const uint64_t bits = byte_count_ * 8;
  for (size_t i = 0; i < kDigestSize; ++i) {
    const uint8_t t = i < 8 ? static_cast<uint8_t>(bits >> (8 * i)) : static_cast<uint8_t>(i);
    state_.Encrypt(t);
    digest_[i] = state_.last_cipher;
  }
}

namespace {

template <class Kind>
std::unique_ptr<THash> Make() {
  return std::make_unique<Kind>();
}

constexpr HashKind kHashKinds[] = {
    {"MD5", &Make<THash_MD5>},
    {"SAPPHIRE320", &Make<THash_Sapphire320>},
    {"RIPEMD256", &Make<THash_RipeMD256>},
};

}  // namespace

const HashKind* FindHashKind(std::string_view name) {
  const std::string upper = digests::AsciiUpper(name);
  for (const auto& kind : kHashKinds) {
    if (upper == kind.name) return &kind;
  }
  return nullptr;
}

const HashKind& DefaultHashKind() { return kHashKinds[0]; }

// ---------------------------------------------------------------- cipher

namespace {

constexpr char kNotInitializedMessage[] =
    "TSapphire is not initialized call Init() or InitKey() before.";

}  // namespace

struct TSapphire::Impl {
  explicit Impl(uint8_t fill) : fill_byte(fill) {}
  ~Impl() { WipeAll(); }

  // Two passes of alternating bits, then the resting fill: vector and
  // feedback hold the fixed fill byte (the vector of an Init without one is
  // derived from it), scratch and states hold zeros.
  void WipeAll() {
    keyed = false;
    initialized = false;
    for (uint8_t pattern : {uint8_t{0xAA}, uint8_t{0x55}}) {
      WipeBytes(vector.data(), vector.size(), pattern);
      WipeBytes(feedback.data(), feedback.size(), pattern);
      WipeBytes(scratch.data(), scratch.size(), pattern);
      WipeBytes(&live, sizeof live, pattern);
      WipeBytes(&saved, sizeof saved, pattern);
    }
    WipeBytes(vector.data(), vector.size(), fill_byte);
    WipeBytes(feedback.data(), feedback.size(), fill_byte);
    WipeBytes(scratch.data(), scratch.size());
    WipeBytes(&live, sizeof live);
    WipeBytes(&saved, sizeof saved);
  }

  void RequireInitialized() const {
    if (!initialized) {
      throw ECipherException(ECipherException::kNotInitialized, kNotInitializedMessage);
    }
  }

  void EncryptBlockInPlace(uint8_t* block) {
    Stepper step(live);
    for (size_t i = 0; i < kBlockSize; ++i) block[i] = step.Encrypt(block[i]);
  }

  // A tail of 1..31 bytes: S = E(F), output = tail XOR S, F = S XOR F. The
  // key stream comes from encryption in both directions.
  void Tail(const uint8_t* src, uint8_t* dst, size_t count) {
    scratch = feedback;
    EncryptBlockInPlace(scratch.data());
    for (size_t i = 0; i < count; ++i) dst[i] = src[i] ^ scratch[i];
    for (size_t i = 0; i < kBlockSize; ++i) feedback[i] ^= scratch[i];
  }

  // Whole blocks work on a local copy of the feedback, which nothing else
  // can alias.
  void Encrypt(const uint8_t* src, uint8_t* dst, size_t count) {
    if (count >= kBlockSize) {
      Block f = feedback;
      Block block;
      Stepper step(live);
      for (; count >= kBlockSize; count -= kBlockSize, src += kBlockSize, dst += kBlockSize) {
        // C = E(P XOR F); F = C XOR F.
        for (size_t i = 0; i < kBlockSize; ++i) block[i] = step.Encrypt(src[i] ^ f[i]);
        for (size_t i = 0; i < kBlockSize; ++i) {
          dst[i] = block[i];
          f[i] ^= block[i];
        }
      }
      feedback = f;
    }
    if (count > 0) Tail(src, dst, count);
  }

  void Decrypt(const uint8_t* src, uint8_t* dst, size_t count) {
    if (count >= kBlockSize) {
      Block f = feedback;
      Block block;
      Block plain;
      Stepper step(live);
      for (; count >= kBlockSize; count -= kBlockSize, src += kBlockSize, dst += kBlockSize) {
        // P = D(C) XOR F; F = C XOR F.
        for (size_t i = 0; i < kBlockSize; ++i) block[i] = src[i];
        for (size_t i = 0; i < kBlockSize; ++i) plain[i] = step.Decrypt(block[i]) ^ f[i];
        for (size_t i = 0; i < kBlockSize; ++i) {
          dst[i] = plain[i];
          f[i] ^= block[i];
        }
      }
      feedback = f;
    }
    if (count > 0) Tail(src, dst, count);
  }

  const uint8_t fill_byte;
  const HashKind* hash_kind = &DefaultHashKind();
  std::unique_ptr<THash> hash;  // made on first use of the selected kind
  bool keyed = false;           // keyed through InitKey
  bool initialized = false;     // usable
  Block scratch{};
  Block vector{};
  Block feedback{};
  SapphireState live;   // the state the chain is at
  SapphireState saved;  // the state at the start of the chain
};

TSapphire::TSapphire(std::string_view pass_phrase, std::string_view hash_name, uint8_t fill_byte)
    : impl_(std::make_unique<Impl>(fill_byte)) {
  SelectHash(hash_name);
  Wipe();
  if (!pass_phrase.empty()) InitKey(pass_phrase);
}

TSapphire::~TSapphire() = default;  // Impl wipes itself

void TSapphire::SelectHash(std::string_view name) {
  const HashKind* kind = FindHashKind(name);
  if (kind == nullptr || kind == impl_->hash_kind) return;
  impl_->hash_kind = kind;
  impl_->hash.reset();
}

const char* TSapphire::hash_name() const { return impl_->hash_kind->name; }

void TSapphire::Init(std::string_view key, const std::optional<Block>& vector) {
  Impl& m = *impl_;
  m.WipeAll();
  BuildKeyedState(key.substr(0, std::min(key.size(), kMaxKeySize)), m.live);
  if (vector) {
    m.vector = *vector;
  } else {
    m.EncryptBlockInPlace(m.vector.data());
  }
  m.feedback = m.vector;
  m.initialized = true;
  m.saved = m.live;
}

void TSapphire::InitKey(std::string_view pass_phrase, const std::optional<Block>& vector) {
  Impl& m = *impl_;
  if (!m.hash) m.hash = m.hash_kind->create();
  THash& hash = *m.hash;
  hash.Reset();
  hash.Absorb(pass_phrase);
  hash.Finish();
  const size_t size = hash.DigestSize();
  const auto* digest = reinterpret_cast<const char*>(hash.Digest());
  Init(std::string_view(digest, std::min(size, kMaxKeySize)), vector);
  // Encrypting the digest over leaves no clear copy of the key in the hash
  // object; it also moves the chain on, which Rewind then undoes.
  EncryptBuffer(hash.Digest(), hash.Digest(), size);
  Rewind();
  m.keyed = true;
}

void TSapphire::Rewind() {
  Impl& m = *impl_;
  m.scratch = m.feedback;
  m.feedback = m.vector;
  m.live = m.saved;
}

void TSapphire::Wipe() { impl_->WipeAll(); }

bool TSapphire::initialized() const { return impl_->initialized; }

void TSapphire::EncryptBuffer(const void* source, void* destination, size_t count) {
  impl_->RequireInitialized();
  impl_->Encrypt(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), count);
}

void TSapphire::DecryptBuffer(const void* source, void* destination, size_t count) {
  impl_->RequireInitialized();
  impl_->Decrypt(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), count);
}

std::string TSapphire::EncryptText(std::string_view text) {
  std::string out(text);
  EncryptBuffer(out.data(), out.data(), out.size());
  return out;
}

std::string TSapphire::DecryptText(std::string_view text) {
  std::string out(text);
  DecryptBuffer(out.data(), out.data(), out.size());
  return out;
}

namespace {

// Reads up to `want` bytes; 0 at the end of the source. A stream that
// reports a failure other than its end throws.
size_t ReadPiece(std::istream& source, char* buffer, size_t want) {
  source.read(buffer, static_cast<std::streamsize>(want));
  if (source.bad()) throw Error("cannot read the stream to decrypt");
  return static_cast<size_t>(source.gcount());
}

void WritePiece(std::ostream& destination, const char* buffer, size_t count) {
  destination.write(buffer, static_cast<std::streamsize>(count));
  if (!destination) throw Error("cannot write the decrypted stream");
}

}  // namespace

int64_t TSapphire::DecryptStream(std::istream& source, std::ostream& destination, int64_t count) {
  impl_->RequireInitialized();
  if (count < 0) {
    source.clear();
    source.seekg(0);
    count = INT64_MAX;
  }
  std::vector<char> buffer(kStreamPieceSize);
  int64_t done = 0;
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count, kStreamPieceSize));
    const size_t got = ReadPiece(source, buffer.data(), want);
    if (got == 0) break;
    DecryptBuffer(buffer.data(), buffer.data(), got);
    WritePiece(destination, buffer.data(), got);
    count -= static_cast<int64_t>(got);
    done += static_cast<int64_t>(got);
  }
  return done;
}

int64_t TSapphire::DecryptStream(std::iostream& stream, int64_t count) {
  impl_->RequireInitialized();
  if (count < 0) {
    stream.clear();
    stream.seekg(0);
    count = INT64_MAX;
  }
  // A file stream has one position for reading and writing: both are kept
  // here and set before every read and write.
  std::streampos read_at = stream.tellg();
  std::streampos write_at = read_at;
  if (read_at == std::streampos(-1)) throw Error("cannot position the stream to decrypt");
  std::vector<char> buffer(kStreamPieceSize);
  int64_t done = 0;
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count, kStreamPieceSize));
    stream.seekg(read_at);
    const size_t got = ReadPiece(stream, buffer.data(), want);
    if (got == 0) break;
    read_at += static_cast<std::streamoff>(got);
    DecryptBuffer(buffer.data(), buffer.data(), got);
    stream.clear();  // a short last read sets eof, which would block the write
    stream.seekp(write_at);
    WritePiece(stream, buffer.data(), got);
    write_at += static_cast<std::streamoff>(got);
    count -= static_cast<int64_t>(got);
    done += static_cast<int64_t>(got);
  }
  return done;
}

}  // namespace kx::rules
