#include "platform/shared_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file_handle.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // older headers: the kernel's flag for an executable memfd
#endif

namespace kx::platform {
namespace {

// Names the private copy in /proc/self/fd listings.
constexpr char kCopyLabel[] = "kx-shared-library";
// Bytes copied at a time.
constexpr size_t kCopyPiece = size_t{64} << 10;

bool WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// An anonymous file holding the bytes of the library file as they are now,
// or an invalid handle with the reason in *error. The memfd may be mapped
// executable: where the host makes memfds non-executable by default, the
// flag that asks otherwise is given, and left out on a kernel that does not
// know it.
FileHandle CopyToAnonymousFile(const std::string& native_path, std::string* error) {
  FileHandle source(::open(native_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) {
    *error = native_path + ": " + ErrnoText(errno);
    return {};
  }
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) {
    *error = native_path + ": " + ErrnoText(errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    *error = native_path + ": not a regular file";
    return {};
  }
  FileHandle copy(::memfd_create(kCopyLabel, MFD_CLOEXEC | MFD_EXEC));
  if (!copy.valid() && errno == EINVAL) copy = FileHandle(::memfd_create(kCopyLabel, MFD_CLOEXEC));
  if (!copy.valid()) {
    *error = "cannot make a private copy of " + native_path + ": " + ErrnoText(errno);
    return {};
  }
  std::vector<char> piece(kCopyPiece);
  for (;;) {
    const ssize_t got = ::read(source.get(), piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = native_path + ": " + ErrnoText(errno);
      return {};
    }
    if (got == 0) break;
    if (!WriteAll(copy.get(), piece.data(), static_cast<size_t>(got))) {
      *error = "cannot make a private copy of " + native_path + ": " + ErrnoText(errno);
      return {};
    }
  }
  return copy;
}

// Whether a loaded object goes by `name`: the loader takes a path it has
// loaded before for that object, whatever the path leads to now.
bool LoadedUnderName(const std::string& name) {
  struct Search {
    const std::string* name;
    bool found;
  } search{&name, false};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name != nullptr && *s->name == info->dlpi_name) s->found = true;
        return s->found ? 1 : 0;
      },
      &search);
  return search.found;
}

std::string LoaderError(std::string_view loaded_as, const std::string& native_path) {
  const char* reason = ::dlerror();
  if (reason == nullptr) return "cannot load " + native_path;
  // The reason names the copy; the reader knows the library by its file.
  std::string text = reason;
  if (const size_t at = text.find(loaded_as); at != std::string::npos) {
    text.replace(at, loaded_as.size(), native_path);
  }
  return text;
}

}  // namespace

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

std::unique_ptr<SharedLibrary> SharedLibrary::Open(const std::string& native_path,
                                                   std::string* error) {
  std::string why;
  FileHandle copy = CopyToAnonymousFile(native_path, &why);
  if (!copy.valid()) {
    if (error != nullptr) *error = why;
    return nullptr;
  }
  // A descriptor number that an earlier copy, still loaded, was loaded as
  // would give that library back: take another number for this one.
  std::string loaded_as = copy.ProcPath();
  std::vector<FileHandle> taken;
  while (LoadedUnderName(loaded_as)) {
    FileHandle other(::fcntl(copy.get(), F_DUPFD_CLOEXEC, 0));
    if (!other.valid()) break;
    taken.push_back(std::move(copy));
    copy = std::move(other);
    loaded_as = copy.ProcPath();
  }
  // Without /proc the copy has no path to load it by: the file itself then.
  if (::access(loaded_as.c_str(), R_OK) != 0) loaded_as = native_path;
  // RTLD_LOCAL keeps the library's symbols to itself; RTLD_NOW reports a
  // missing dependency at load time instead of at the first check. The
  // mapping keeps the copy once the descriptor is closed.
  void* handle = ::dlopen(loaded_as.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) *error = LoaderError(loaded_as, native_path);
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

void* SharedLibrary::Symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace kx::platform
