// TNEF (winmail.dat, application/ms-tnef), read with libytnef: each
// attachment is a member named by its long file name, else its title, else
// "attachment N". An attachment that is itself a message or an OLE object
// is opened in turn by its content.
// ytnef.h uses FILE and size_t without including their headers, and
// declares C functions without saying so.
#include <cstddef>
#include <cstdio>
extern "C" {
#include <ytnef.h>
}

#include <memory>
#include <string>
#include <string_view>

#include "archives/decoder.h"

namespace kx::archives {
namespace {

using namespace std::string_view_literals;

bool SniffTnef(std::string_view head) { return head.starts_with("\x78\x9f\x3e\x22"sv); }

std::string_view View(const variableLength* v) {
  if (v == nullptr || v->data == nullptr || v->size <= 0) return {};
  return std::string_view(reinterpret_cast<const char*>(v->data), static_cast<size_t>(v->size));
}

// A MAPI property of an attachment; null when it has none (the library
// answers MAPI_UNDEFINED, not null).
const variableLength* Find(Attachment* a, unsigned int tag) {
  variableLength* v = MAPIFindProperty(&a->MAPI, tag);
  return v == MAPI_UNDEFINED ? nullptr : v;
}

std::string NameOf(Attachment* a, int n) {
  std::string_view name = View(Find(a, PROP_TAG(PT_STRING8, 0x3707)));
  if (name.empty()) name = View(&a->Title);
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  return name.empty() ? "attachment " + std::to_string(n) : std::string(name);
}

struct TnefFree {
  void operator()(TNEFStruct* t) const {
    TNEFFree(t);
    delete t;
  }
};

void DecodeTnef(std::string_view content, MemberSink& sink) {
  // The library reads from a buffer it may write to.
  std::string copy(content);
  std::unique_ptr<TNEFStruct, TnefFree> tnef(new TNEFStruct());
  TNEFInitialize(tnef.get());
  tnef->Debug = 0;
  if (TNEFParseMemory(reinterpret_cast<BYTE*>(copy.data()), static_cast<long>(copy.size()),
                      tnef.get()) != 0) {
    sink.Damaged("", "not readable as TNEF");
  }
  int n = 0;
  for (Attachment* a = tnef->starting_attach.next; a != nullptr; a = a->next) {
    ++n;
    std::string_view data = View(&a->FileData);
    if (data.empty()) data = View(Find(a, PROP_TAG(PT_BINARY, 0x3701)));
    if (data.empty()) continue;
    // TNEF stores attachments as they are: one longer than the whole file
    // has a size field the library believed beyond the bytes there.
    if (data.size() > content.size()) {
      sink.Damaged(NameOf(a, n), "attachment larger than the file");
      continue;
    }
    if (data.size() > sink.Budget()) {
      if (!sink.TooLarge(NameOf(a, n), data.size())) return;
      continue;
    }
    if (!sink.Add(NameOf(a, n), data)) return;
  }
}

}  // namespace

extern const Decoder kTnefDecoder;
const Decoder kTnefDecoder{"tnef", SniffTnef, DecodeTnef};

}  // namespace kx::archives
