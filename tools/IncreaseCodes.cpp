#include "tools/IncreaseCodes.h"

#include <memory>

#include "db/table.h"
#include "rtl/exceptions.h"
#include "rtl/path.h"

namespace tools {

void IncreaseCodes(const std::string& fileName) {
  auto table = std::make_unique<db::TTable>(nullptr);
  // Closed and freed whatever happens below; a record still being edited is dropped.
  struct Closer {
    std::unique_ptr<db::TTable>& t;
    ~Closer() {
      try {
        t->SetActive(false);
      } catch (...) {
      }
      t.reset();
    }
  } closer{table};
  table->DatabaseName = rtl::StartupDataDir(rtl::ModuleFileName());
  table->TableName = fileName;
  // A damaged table is repaired first, and what stands is kept before its first record changes.
  (void)db::KeepSoundTableBeforeChange(
      fileName, "This folder keeps " + rtl::ExtractFileName(fileName) +
                    " as it stood before the code increase added " + std::to_string(kIncrement) +
                    " to every field of its first record.\n");
  table->SetActive(true);
  table->Edit();
  const uint16_t count = static_cast<uint16_t>(table->FieldCount());
  for (uint16_t i = 0; i < count; ++i) {
    const int64_t sum = int64_t{table->Fields(i)->AsInteger()} + kIncrement;
    if (sum > INT32_MAX || sum < INT32_MIN) throw rtl::EIntOverflow("Integer overflow");
    table->Fields(i)->SetAsInteger(static_cast<int32_t>(sum));
  }
  table->Post();
}

}  // namespace tools
