// Feeds arbitrary bytes to the executable parser and touches everything it
// found, so that the sanitizers see every read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "advcheck/authenticode.h"
#include "advcheck/pe_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::advcheck;
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  volatile size_t sink = 0;
  if (const auto pe = PeFile::Parse(image)) {
    for (const PeSection& section : pe->sections()) {
      if (const auto bytes = pe->SectionData(section)) sink = sink + bytes->size();
      if (const auto offset = pe->AddressToOffset(section.virtual_address)) sink = sink + *offset;
    }
    for (const auto& name : pe->export_names()) sink = sink + name.size();
    size_t looked_up = 0;
    for (const PeResource& resource : pe->resources()) {
      if (resource.data && !resource.data->empty()) {
        sink = sink + static_cast<unsigned char>(resource.data->back());
      }
      // A lookup is linear: a few are enough, all would be quadratic.
      if (++looked_up <= 16) {
        sink = sink + (pe->FindResource(resource.type, resource.name) != nullptr);
      }
    }
    if (const auto& version = pe->version()) {
      for (const auto& [name, value] : version->strings) sink = sink + name.size() + value.size();
      sink = sink + version->fixed.size() + version->rest.size();
    }
    if (const auto signer = ReadSigner(pe->signature())) sink = sink + signer->entries.size();
    sink = sink + pe->AddressToOffset(pe->entry_point()).value_or(0);
  }
  // The version parser also meets raw bytes directly.
  if (const auto version = ParseVersionInfo(image)) sink = sink + version->strings.size();
  return 0;
}
