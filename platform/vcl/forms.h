// Forms built from form data, the application object and the screen object.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "rtl/classes.h"
#include "vcl/controls.h"
#include "vcl/dialogs.h"

namespace vcl {

// One component of a form's data: what the designer stored for it.
struct ComponentData {
  std::string name;
  std::string className;
  std::string parent;  // "" = the form itself
  int left = 0, top = 0, width = 0, height = 0;
  std::string caption;
  int tabOrder = -1;  // -1: no tab order (controls that take no focus)
  std::map<std::string, std::string> settings;
  std::string onClick;  // handler name
};

struct FormData {
  std::string className;
  std::string caption;
  int clientWidth = 0, clientHeight = 0;
  std::string fontName;
  int fontHeight = 0;  // negative: pixels
  std::string borderStyle = "bsSingle";
  std::string position = "poScreenCenter";
  std::string onCreate, onDestroy;
  std::vector<ComponentData> components;
};

// Creates a component of a class named in form data.
using ComponentFactory =
    std::function<rtl::TComponent*(rtl::TComponent* owner, const ComponentData& data)>;
void RegisterComponentClass(const std::string& className, ComponentFactory factory);

constexpr int crDefault = 0;
constexpr int crHourGlass = -11;

class TForm : public TControl {
 public:
  explicit TForm(rtl::TComponent* owner);
  ~TForm() override;

  // Runs OnDestroy (guarded), then destroys the form and its components.
  static void Free(TForm* form);
  void Show();
  void Close();
  bool Visible() const;
  // The focus cycle: the focusable controls in tab order.
  std::vector<TControl*> FocusCycle() const;
  void SetCaption(const std::string& text) override;

 protected:
  using FieldTable = std::map<std::string, rtl::TComponent**>;
  using HandlerTable = std::map<std::string, TNotifyEvent>;
  // Reads the form data: creates the components, binds the named fields and handlers, calls
  // Loaded on each (which may raise: the form is then not built), then runs OnCreate guarded.
  void ReadFormData(const FormData& data, const FieldTable& fields, const HandlerTable& handlers);

 private:
  // The back end's part of reading form data: the window's size, font and icon; the focus order.
  void SetUpWindow(const FormData& data);
  void SetUpFocus(const std::vector<TControl*>& cycle);
  void DoDestroy();
  TNotifyEvent onCreate_, onDestroy_;
  bool destroyed_ = false;
};

class TScreen {
 public:
  int Cursor() const { return cursor_; }
  void SetCursor(int cursor);

 private:
  int cursor_ = crDefault;
};

class TApplication : public rtl::TComponent {
 public:
  TApplication();
  // Makes the window system ready (a Qt application when none exists yet; the common controls
  // on Windows).
  void Initialize(int& argc, char** argv);
  // Creates the main form, storing it in `ref` before its construction begins.
  template <class T>
  void CreateForm(T*& ref) {
    void* memory = ::operator new(sizeof(T));
    ref = static_cast<T*>(memory);
    try {
      new (memory) T(this);
    } catch (...) {
      ref = nullptr;
      ::operator delete(memory);
      throw;
    }
    if (!MainForm) MainForm = ref;
  }
  // Shows the main form and runs the message loop until it closes.
  void Run();
  // The error box: the message and ".", the title as caption, error icon, OK.
  void HandleException(const std::exception& e);
  int MessageBox(const std::string& text, const std::string& caption, int flags);
  // Destroys the main form (OnDestroy guarded).
  void DestroyMainForm();

  std::string Title;
  TForm* MainForm = nullptr;
};

// The title rule: the executable's file name without its folder, cut at its first full stop,
// first character as stored and the rest in lower case.
std::string TitleFromExeName(const std::string& exePath);

extern TApplication* Application;
extern TScreen* Screen;

// Runs f; an exception is shown in the application's error box and goes no further.
void Guarded(const std::function<void()>& f);

}  // namespace vcl
