// The Mach-O scan on arbitrary executables: as a stream read in small and
// large pieces, and the in-memory command walk and signature parsers. None
// may crash, hang or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inspect/internal.h"

using namespace vellumar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    inspect::machoScan rec;
    inspect::MemoryStream s(in);
    (void)inspect::scanMachOStream(s, rec);
  }
  {
    inspect::machoScan rec;
    inspect::MemoryStream s(in, 3);
    (void)inspect::scanMachOStream(s, rec);
  }
  inspect::machoScan rec;
  (void)inspect::scanThin(in, rec);
  inspect::parseCodeSignatureBlob(in, rec);
  (void)inspect::parseCMSSignedDataCerts(in);
  return 0;
}
