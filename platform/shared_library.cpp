#include "platform/shared_library.h"

#include <dlfcn.h>

namespace kx::platform {

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

std::unique_ptr<SharedLibrary> SharedLibrary::Open(const std::string& native_path,
                                                   std::string* error) {
  // RTLD_LOCAL keeps the library's symbols to itself; RTLD_NOW reports a
  // missing dependency at load time instead of at the first check.
  void* handle = ::dlopen(native_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* reason = ::dlerror();
      *error = reason != nullptr ? reason : "cannot load " + native_path;
    }
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

void* SharedLibrary::Symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace kx::platform
