#include "platform/anonymous_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/file_system.h"

namespace kx::platform {
namespace {

TEST(AnonymousFile, PathOpensTheBytesWrittenAndClearEmptiesIt) {
  AnonymousFile file("test");
  // The length is given because a C string would end at the NUL; 7 + 5 bytes make the 12 below.
  const std::string bytes("one\0two", 7);
  file.Write(bytes);
  file.Write("three");
  EXPECT_EQ(file.size(), 12u);
  // The path opens a reader of its own: the bytes as written, NUL kept.
  EXPECT_EQ(ReadWholeFile(file.Path()), bytes + "three");

  file.Clear();
  EXPECT_EQ(file.size(), 0u);
  EXPECT_EQ(ReadWholeFile(file.Path()), "");
  // Lands at offset 0 because Clear resets the count Write appends at.
  file.Write("again");
  EXPECT_EQ(ReadWholeFile(file.Path()), "again");
}

TEST(AnonymousFile, SealedBytesCanNoLongerChange) {
  AnonymousFile file("test");
  file.Write("fixed");
  file.Seal();
  EXPECT_TRUE(file.sealed());
  EXPECT_THROW(file.Write("more"), kx::FileError);
  EXPECT_THROW(file.Clear(), kx::FileError);
  // Not through another descriptor either.
  const int other = ::open(file.Path().c_str(), O_WRONLY | O_CLOEXEC);
  if (other >= 0) {
    EXPECT_LT(::pwrite(other, "x", 1, 0), 0);
    ::close(other);
  }
  EXPECT_EQ(ReadWholeFile(file.Path()), "fixed");
  // Sealed bytes can be had in memory, mapped once, and the mapping moves
  // with the owner.
  const std::string_view view = file.View();
  EXPECT_EQ(view, "fixed");
  EXPECT_EQ(file.View().data(), view.data());
  AnonymousFile moved(std::move(file));
  EXPECT_EQ(moved.View().data(), view.data());
  AnonymousFile empty("empty");
  empty.Seal();
  EXPECT_EQ(empty.View(), "");
}

// The system refuses the seals while a writable shared mapping of the file
// exists (EBUSY), as it does for a moment while a mapping is torn down: the
// seal waits that out, and a refusal that lasts still leaves the bytes
// fixed and readable, only without the seals, never a failure.
TEST(AnonymousFile, SealIsNotLostToABusyFile) {
  AnonymousFile file("busy");
  file.Write("member bytes");
  void* map =
      ::mmap(nullptr, file.size(), PROT_READ | PROT_WRITE, MAP_SHARED, file.Descriptor(), 0);
  ASSERT_NE(map, MAP_FAILED);
  std::thread unmapper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::munmap(map, file.size());
  });
  EXPECT_NO_THROW(file.Seal());
  unmapper.join();
  EXPECT_TRUE(file.sealed());
  EXPECT_THROW(file.Write("more"), kx::FileError);

  AnonymousFile held("held");
  held.Write("member bytes");
  map = ::mmap(nullptr, held.size(), PROT_READ | PROT_WRITE, MAP_SHARED, held.Descriptor(), 0);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_NO_THROW(held.Seal());
  EXPECT_FALSE(held.sealed());
  EXPECT_THROW(held.Write("more"), kx::FileError);
  EXPECT_THROW(held.Clear(), kx::FileError);
  EXPECT_EQ(held.View(), "member bytes");
  EXPECT_EQ(ReadWholeFile(held.Path()), "member bytes");
  ::munmap(map, held.size());
}

TEST(AnonymousFile, MovedOwnerKeepsTheFileAndTheOldOneClosesNothing) {
  AnonymousFile first("first");
  first.Write("kept");
  const int fd = first.Descriptor();
  AnonymousFile second(std::move(first));
  EXPECT_EQ(second.Descriptor(), fd);
  EXPECT_EQ(second.size(), 4u);
  EXPECT_EQ(ReadWholeFile(second.Path()), "kept");

  AnonymousFile third("third");
  // Assignment first closes the descriptor third had of its own.
  third = std::move(second);
  EXPECT_EQ(ReadWholeFile(third.Path()), "kept");
}

TEST(AnonymousFile, DescriptorIsClosedWithItsOwner) {
  int fd = -1;
  {
    AnonymousFile file("closing");
    fd = file.Descriptor();
    ASSERT_GE(fd, 0);
  }
  // F_GETFD fails on a number that is no longer open.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace kx::platform
