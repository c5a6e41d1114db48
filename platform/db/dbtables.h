// The data-access layer: sessions, the database component, the checking routine and its
// exception. TTable lives in table.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/engine.h"
#include "engine/runtime/errors.h"
#include "rtl/classes.h"
#include "rtl/exceptions.h"

namespace db {

// An engine result that is not 0. Message is built from the engine's text for the code and the
// entries of the engine's error context.
class EDBEngineError : public rtl::Exception {
 public:
  EDBEngineError(engine::Result code, const std::vector<std::string>& entries);
  engine::Result ErrorCode() const { return code_; }

 private:
  engine::Result code_;
};

// The message rule: each text has every run of characters with codes up to 32 made one blank,
// a run at the very end dropped, then one final period dropped; the texts are joined "%s. %s".
// With no text for the code the message is "BDE error $%.4x".
std::string BuildEngineMessage(engine::Result code, const std::vector<std::string>& entries);

// The checking routine: 0 passes, anything else raises EDBEngineError with the context the
// engine kept for its last failed call (when that call failed with this code).
void Check(engine::Result result);
// The message Check would raise for a result that is not 0, without raising it: for a caller that
// tells the failure another way (the window's result line).
std::string EngineMessage(engine::Result result);

// The engine's callback registration (a null function removes the registration).
engine::Result RegisterCallBack(uint32_t cursor, uint32_t cbType, uint32_t clientData,
                                uint16_t bufferLength, void* buffer, engine::CallbackFn fn);

// A database session. Opening one starts the engine (through the default session).
class TSession : public rtl::TComponent {
 public:
  explicit TSession(rtl::TComponent* owner);
  ~TSession() override;
  std::string SessionName;
  bool Active() const { return active_; }
  void SetActive(bool value);
  // Form data may ask for Active before every component is read; it opens on Loaded.
  void Loaded() override;
  bool streamedActive = false;

 private:
  bool active_ = false;
};

// The default session "Default", created closed; closed (stopping the engine) at exit.
TSession& DefaultSession();
// Closes the default session and stops the engine (the layer's finalisation).
void FinalizeSessions();

class TDatabase : public rtl::TComponent {
 public:
  explicit TDatabase(rtl::TComponent* owner) : rtl::TComponent(owner) {}
  std::string DatabaseName;
  std::string SessionName;
  bool Connected = false;
};

}  // namespace db
