/*
 * Turns engine result codes into exceptions and ties the engine's running to the default session.
 * A failed code passes through Check, which pairs it with the engine's last error context and
 * builds the message. Opening any other session opens the default one first, and only the default
 * one calls the engine's start and stop.
 */
#include "db/dbtables.h"

#include <cstdio>

namespace db {

namespace {
std::string Normalize(const std::string& text) {
  std::string out;
  bool inRun = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 32) {
      inRun = true;
      continue;
    }
    // The blank is written only when another character follows, so "a\r\n b. " becomes "a b".
    if (inRun) out += ' ';
    inRun = false;
    out += c;
  }
  // A run at the very end is dropped (it never got its blank).
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}
}  // namespace

std::string BuildEngineMessage(engine::Result code, const std::vector<std::string>& entries) {
  const char* text = engine::ErrorText(code);
  if (!text) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "BDE error $%.4x", code);
    return buf;
  }
  std::string msg = Normalize(text);
  for (const auto& e : entries) {
    const std::string n = Normalize(e);
    // An entry of blanks or a lone period normalises to nothing and would leave a dangling
    // separator.
    if (n.empty()) continue;
    msg = msg + ". " + n;
  }
  return msg;
}

EDBEngineError::EDBEngineError(engine::Result code, const std::vector<std::string>& entries)
    : rtl::Exception(BuildEngineMessage(code, entries)), code_(code) {}

void Check(engine::Result result) {
  if (result == engine::err::kOk) return;
  // The context may describe an earlier failure, so its entries count only when its code matches.
  const engine::ErrorContext ctx = engine::LastError();
  throw EDBEngineError(result, ctx.code == result ? ctx.entries : std::vector<std::string>{});
}

std::string EngineMessage(engine::Result result) {
  const engine::ErrorContext ctx = engine::LastError();
  return BuildEngineMessage(result, ctx.code == result ? ctx.entries : std::vector<std::string>{});
}

TSession::TSession(rtl::TComponent* owner) : rtl::TComponent(owner) {}

TSession::~TSession() = default;  // closing a session leaves the engine to the default one

void TSession::SetActive(bool value) {
  if (value == active_) return;
  if (value) {
    if (this != &DefaultSession())
      DefaultSession().SetActive(true);
    else
      Check(engine::Start());
  } else if (this == &DefaultSession()) {
    Check(engine::Stop());
  }
  // Set last: a start or stop that raises leaves the flag as it was.
  active_ = value;
}

void TSession::Loaded() {
  if (streamedActive) SetActive(true);
}

TSession& DefaultSession() {
  // Never deleted, so it stays usable while other statics are destroyed.
  static TSession* session = [] {
    auto* s = new TSession(nullptr);
    s->SessionName = "Default";
    return s;
  }();
  return *session;
}

void FinalizeSessions() {
  if (DefaultSession().Active()) {
    try {
      DefaultSession().SetActive(false);
    } catch (...) {
    }
  }
}

}  // namespace db
