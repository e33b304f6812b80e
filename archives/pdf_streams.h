// The streams of a PDF through qpdf, behind a surface of standard types
// only: qpdf's headers are compiled apart (as C++17, which clang needs for
// them), and pdf_decoder.cpp makes members of what this gives.
#ifndef KX_ARCHIVES_PDF_STREAMS_H_
#define KX_ARCHIVES_PDF_STREAMS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kx::archives {

class PdfStreams {
 public:
  // One stream read: its bytes (decoded when they can be), or why not.
  struct Read {
    std::string name;  // the embedded file's name, or "object N"
    std::string bytes;
    std::string note;     // said with the member: scanned raw
    bool over = false;    // it would pass the budget: not held
    std::string damaged;  // qpdf's reason when not even its raw bytes came
  };

  // Reads the PDF's object table; the bytes must outlive this. `error`
  // gets qpdf's reason when it cannot be read (some streams may still be);
  // `locked` is set when that is a password it does not have (one that
  // opens with the empty password is read).
  PdfStreams(const char* data, size_t size, std::string* error, bool* locked);
  ~PdfStreams();
  PdfStreams(const PdfStreams&) = delete;
  PdfStreams& operator=(const PdfStreams&) = delete;

  // Streams found: the embedded files first.
  size_t count() const;
  // The stream `index` decoded, at most `budget` bytes of it.
  Read Get(size_t index, uint64_t budget);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kx::archives

#endif  // KX_ARCHIVES_PDF_STREAMS_H_
