// A loaded shared library (dlopen) and the lookup of its symbols.
//
// The object owns the handle and unloads the library when destroyed; a
// symbol address is valid only while its SharedLibrary lives. Open, Symbol
// and destruction may be called from any thread.
#ifndef KX_PLATFORM_SHARED_LIBRARY_H_
#define KX_PLATFORM_SHARED_LIBRARY_H_

#include <memory>
#include <string>

namespace kx::platform {

class SharedLibrary {
 public:
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library at a host path; nullptr when it cannot be loaded, with
  // the loader's reason in *error when error is given.
  static std::unique_ptr<SharedLibrary> Open(const std::string& native_path,
                                             std::string* error = nullptr);

  // The address of an exported symbol, or nullptr when it has none.
  void* Symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace kx::platform

#endif  // KX_PLATFORM_SHARED_LIBRARY_H_
