// Fuzz target: any bytes as a validity file (.VAL): read as far as it goes, never past its end;
// what it reads, written again in the same layout, reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/format/validity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const engine::ValidityFile v = engine::ReadValidityFile(engine::ByteView(data, size));
  if (!v.fields) return 0;
  const engine::ValidityFile again = engine::ReadValidityFile(engine::EncodeValidityFile(v));
  if (again.checks != v.checks || again.references != v.references ||
      again.referencedBy != v.referencedBy || !again.fields ||
      again.fields->info != v.fields->info || again.fields->names != v.fields->names) {
    std::fprintf(stderr, "  finding: a validity file written again reads otherwise\n");
    std::abort();
  }
  return 0;
}
