// The project's exception family.
//
// Failures are thrown as kx::Error or one of its subclasses; the message says
// what failed and where (file, line, offset). Leaf helpers that must not throw
// for bad input return their defined fallback instead.
#ifndef KX_PLATFORM_ERROR_H_
#define KX_PLATFORM_ERROR_H_

#include <stdexcept>
#include <string>

namespace kx {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A setting that is missing or malformed; the message names key and file.
class SettingsError : public Error {
 public:
  using Error::Error;
};

// A file that could not be opened, read or written; the message names it.
// error_number() is the errno value behind it, 0 when none is.
class FileError : public Error {
 public:
  using Error::Error;
  FileError(const std::string& what, int error_number) : Error(what), error_number_(error_number) {}

  int error_number() const { return error_number_; }

 private:
  int error_number_ = 0;
};

// Describes errno in one line ("No such file or directory").
std::string ErrnoText(int errnum);

// What the exception being handled says: what() of a std::exception, else
// "an exception of unknown type". Call it only inside a catch block. The
// one rule for thread bodies and control handlers: catch everything, log
// this text, and leave the service in a state that is stated beside the
// catch.
std::string CurrentExceptionText();

}  // namespace kx

#endif  // KX_PLATFORM_ERROR_H_
