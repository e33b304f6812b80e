// An anonymous in-memory file: bytes that a reader which wants a path (the
// check library, a second reader of the same bytes) can open, without their
// ever being written into the file system.
//
//   AnonymousFile file("member");
//   file.Write(bytes);                      // appends
//   library.Check(file.Path(), ...);        // "/proc/self/fd/N"
//   file.Clear();                           // empty again, for the next use
//
// The owner holds the descriptor and closes it on destruction; the memory
// goes back to the system when the last descriptor to it closes. Path() is
// valid in this process only and only while the owner lives; opening it
// gives a new, independent reader (its own offset) of the same bytes. The
// bytes count as this process's memory (shared memory pages), so whoever
// fills one bounds what it writes.
//
// Threads: one owner at a time; readers through Path() or Descriptor() may
// read from any thread while nobody writes. Errors: FileError when the
// system cannot make the file or take more bytes (out of memory, out of
// descriptors), naming the file and the reason.
#ifndef KX_PLATFORM_ANONYMOUS_FILE_H_
#define KX_PLATFORM_ANONYMOUS_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kx::platform {

class AnonymousFile {
 public:
  // `label` only names the file in /proc/self/fd listings and in messages.
  explicit AnonymousFile(std::string_view label);
  ~AnonymousFile();
  AnonymousFile(const AnonymousFile&) = delete;
  AnonymousFile& operator=(const AnonymousFile&) = delete;
  AnonymousFile(AnonymousFile&& other) noexcept;
  AnonymousFile& operator=(AnonymousFile&& other) noexcept;

  // Appends `bytes` at the end.
  void Write(std::string_view bytes);
  // Empties the file and gives its memory back.
  void Clear();
  // Fixes the bytes for good: no more writes or changes of size, by anyone
  // holding a descriptor. A reader that sees the seals may keep what it
  // learns from the bytes for as long as the file lives. Write and Clear
  // fail afterwards. The system refuses the seals while it still holds a
  // mapping or a page of the file for a moment (EBUSY): that is retried for
  // a while (kSealRetries). Should it last, the bytes stay fixed by this
  // owner alone (Write and Clear fail, View works) without the seals, so
  // readers take them as any unsealed file's: sealed() tells which.
  void Seal();
  // Whether the system's seals are set.
  bool sealed() const { return sealed_; }

  // Bytes written since creation or the last Clear.
  uint64_t size() const { return size_; }
  // The descriptor, open for reading and writing; owned by this object.
  int Descriptor() const { return fd_; }
  // "/proc/self/fd/N": a path that opens these bytes in this process.
  std::string Path() const;
  // The bytes in memory, without a copy: mapped on the first call and kept
  // so while the file lives. REQUIRES: Seal() called, so that nobody can
  // change or cut them under the mapping.
  std::string_view View() const;

 private:
  void Unmap();

  int fd_ = -1;
  uint64_t size_ = 0;
  bool fixed_ = false;   // Seal() was called
  bool sealed_ = false;  // and the system's seals are set
  mutable void* map_ = nullptr;
  mutable size_t mapped_ = 0;
  std::string label_;
};

}  // namespace kx::platform

#endif  // KX_PLATFORM_ANONYMOUS_FILE_H_
