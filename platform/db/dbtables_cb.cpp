/*
 * Passes a callback registration on to the engine, arguments unchanged, and returns the engine's
 * result.
 */
#include "db/dbtables.h"

namespace db {

engine::Result RegisterCallBack(uint32_t cursor, uint32_t cbType, uint32_t clientData,
                                uint16_t bufferLength, void* buffer, engine::CallbackFn fn) {
  return engine::RegisterCallback(cursor, cbType, clientData, bufferLength, buffer, fn);
}

}  // namespace db
