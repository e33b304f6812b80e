#include "platform/error.h"

#include <cstring>

namespace kx {

std::string ErrnoText(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  return ::strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace kx
