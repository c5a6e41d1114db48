// Calls whose work is not built yet answer with an engine error.
#include "tutil/tutil.h"
#include "tutil/tutil_internal.h"

namespace tutil {

// The session is checked first, so a closed one gives kInvalidHandle; an open one still fails, and
// status is not written.
Result TUVerifyTable(SessionHandle h, const char* table, const char*, const char*, const char*, uint32_t, uint32_t* status) {
  if (!IsOpenSession(h)) return engine::Fail(engine::err::kInvalidHandle);
  // A null name becomes an empty text, as a string cannot be built from a null pointer.
  return engine::Fail(engine::err::kCannotOpenTable, {std::string("Table: ") + (table ? table : "")});
}
// Fails without looking at the session, and the counts keep the caller's values.
Result TUGetCRTblDescCount(SessionHandle h, const char* table, uint16_t*, uint16_t*, uint16_t*, uint16_t*, uint16_t*,
                           uint16_t*, uint16_t*) {
  return engine::Fail(engine::err::kCannotOpenTable, {std::string("Table: ") + (table ? table : "")});
}
Result TUFillCRTblDesc(SessionHandle, uint8_t*, const char* table, const char*) {
  return engine::Fail(engine::err::kCannotOpenTable, {std::string("Table: ") + (table ? table : "")});
}
// Neither the table nor the descriptor is touched.
Result TURebuildTable(SessionHandle, const char* table, const char*, const char*, const char*, const char*, uint8_t*) {
  return engine::Fail(engine::err::kCannotOpenTable, {std::string("Table: ") + (table ? table : "")});
}

}  // namespace tutil
