// A loaded shared library (dlopen) and the lookup of its symbols.
//
// What is loaded is a private copy of the file's bytes as they were at Open
// (an anonymous file, loaded as /proc/self/fd/N): a file overwritten or cut
// short in place afterwards, as cp and package upgrades do, changes nothing
// in the loaded library, whose code would otherwise change under it (or
// vanish, SIGBUS). Where /proc is missing the file itself is loaded.
// Dependencies are found as for any library; a dependency found by
// $ORIGIN would be looked for beside /proc/self/fd.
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

  // Loads (a private copy of) the library at a host path; nullptr when it
  // cannot be read or loaded, with the reason in *error when error is given.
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
