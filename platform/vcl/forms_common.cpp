// What both back ends of the forms share: the component classes of form data, reading form
// data, the dialog seam, the error guard, the title rule and the application's boxes.
#include <algorithm>

#include "rtl/exceptions.h"
#include "rtl/path.h"
#include "vcl/forms.h"
#include "vcl/platform.h"

namespace vcl {

namespace {
// A static inside the function is built on first use, so a class can be registered even while
// other files' globals are still being initialised.
std::map<std::string, ComponentFactory>& Factories() {
  static std::map<std::string, ComponentFactory> f;
  return f;
}

// An empty slot means the platform's own dialogs.
std::shared_ptr<DialogSeam>& SeamSlot() {
  static std::shared_ptr<DialogSeam> seam;
  return seam;
}

// An empty table is the sign that the built-ins are still to be added. This is why
// RegisterComponentClass calls here first: a custom class put into an empty table would keep the
// built-ins out for good.
void RegisterBuiltins() {
  auto& f = Factories();
  if (!f.empty()) return;
  f["TButton"] = [](rtl::TComponent* o, const ComponentData&) { return new TButton(o); };
  f["TListBox"] = [](rtl::TComponent* o, const ComponentData& d) {
    auto* l = new TListBox(o);
    // Without the setting the list box keeps its own height; text that is no number makes stoi
    // throw, and that leaves ReadFormData.
    if (auto it = d.settings.find("ItemHeight"); it != d.settings.end())
      l->ItemHeight = std::stoi(it->second);
    return l;
  };
  f["TLabel"] = [](rtl::TComponent* o, const ComponentData&) { return new TLabel(o); };
  f["TGroupBox"] = [](rtl::TComponent* o, const ComponentData&) { return new TGroupBox(o); };
  f["TPanel"] = [](rtl::TComponent* o, const ComponentData&) { return new TPanel(o); };
  f["TImage"] = [](rtl::TComponent* o, const ComponentData&) {
    auto* i = new TImage(o);
    i->SetPicture(TIcon::Decoration());
    return i;
  };
  f["TProgressBar"] = [](rtl::TComponent* o, const ComponentData& d) {
    auto* b = new TProgressBar(o);
    auto get = [&](const char* k, uint16_t def) {
      auto it = d.settings.find(k);
      return it == d.settings.end() ? def : static_cast<uint16_t>(std::stoul(it->second));
    };
    b->SetMin(get("Min", 0));
    b->SetMax(get("Max", 100));
    b->SetPosition(get("Position", 0));
    return b;
  };
  f["TOpenDialog"] = [](rtl::TComponent* o, const ComponentData& d) {
    auto* dlg = new TOpenDialog(o);
    auto get = [&](const char* k) {
      auto it = d.settings.find(k);
      return it == d.settings.end() ? std::string() : it->second;
    };
    dlg->Filter = get("Filter");
    dlg->DefaultExt = get("DefaultExt");
    dlg->FileEditStyle = get("FileEditStyle");
    // Options are found by plain text search. "ofReadOnly" does not occur inside "ofHideReadOnly",
    // so the two tests do not set each other off.
    const std::string opts = get("Options");
    if (opts.find("ofReadOnly") != std::string::npos) dlg->Options.push_back(ofReadOnly);
    if (opts.find("ofHideReadOnly") != std::string::npos) dlg->Options.push_back(ofHideReadOnly);
    if (opts.find("ofOldStyleDialog") != std::string::npos)
      dlg->Options.push_back(ofOldStyleDialog);
    return dlg;
  };
}
}  // namespace

// The slot is read on each call, so a newly set seam serves the next box. The reference does not
// keep the seam alive; use it at once rather than storing it.
DialogSeam& Dialogs() {
  auto& s = SeamSlot();
  return s ? *s : PlatformDialogs();
}

void SetDialogSeam(std::shared_ptr<DialogSeam> seam) { SeamSlot() = std::move(seam); }

// A name already in the table is replaced, built-in classes included.
void RegisterComponentClass(const std::string& className, ComponentFactory factory) {
  RegisterBuiltins();
  Factories()[className] = std::move(factory);
}

void Guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    // With no application object the exception is dropped silently. Anything not derived from
    // std::exception is not caught here at all.
    if (Application) Application->HandleException(e);
  }
}

// OnDestroy runs from here and not from the destructor, so a bare delete would skip it. The
// handler still finds the form and its components alive.
void TForm::Free(TForm* form) {
  if (!form) return;
  form->DoDestroy();
  delete form;
}

void TForm::DoDestroy() {
  if (destroyed_) return;
  // Set before the handler runs, so that a handler which leads back here does not start a second
  // time.
  destroyed_ = true;
  if (onDestroy_) Guarded([this] { onDestroy_(this); });
}

std::vector<TControl*> TForm::FocusCycle() const {
  // Depth-first over the parent tree, siblings by tab order; only tab stops take focus.
  std::vector<TControl*> out;
  std::function<void(const TControl*)> visit = [&](const TControl* parent) {
    std::vector<TControl*> kids;
    for (int i = 0; i < ComponentCount(); ++i)
      if (auto* c = dynamic_cast<TControl*>(Components(i)); c && c->Parent() == parent)
        kids.push_back(c);
    // The sort is stable: controls with equal tab orders stay in creation order, and those with -1
    // come first.
    std::stable_sort(kids.begin(), kids.end(),
                     [](TControl* a, TControl* b) { return a->TabOrder < b->TabOrder; });
    for (auto* k : kids) {
      // A control that is no tab stop is still descended into. A group box at 0 holding buttons X
      // and Y, beside a button Z at 1, gives X, Y, Z.
      if (k->TabStop) out.push_back(k);
      visit(k);
    }
  };
  visit(this);
  return out;
}

void TForm::ReadFormData(const FormData& data, const FieldTable& fields,
                         const HandlerTable& handlers) {
  RegisterBuiltins();
  // Drops the first letter of the class name, "TMainForm" giving "MainForm"; a name of one letter
  // or none is kept whole.
  SetName(data.className.size() > 1 ? data.className.substr(1) : data.className);
  SetCaption(data.caption);
  SetUpWindow(data);
  // A handler name missing from the table gives an empty event, just like no name, and raises
  // nothing.
  auto handler = [&](const std::string& name) -> TNotifyEvent {
    if (name.empty()) return {};
    auto it = handlers.find(name);
    return it == handlers.end() ? TNotifyEvent{} : it->second;
  };
  std::vector<rtl::TComponent*> created;
  for (const auto& cd : data.components) {
    auto f = Factories().find(cd.className);
    if (f == Factories().end()) throw rtl::Exception("Class " + cd.className + " not found");
    rtl::TComponent* c = f->second(this, cd);
    // Named at once, because later entries find their parent by name. A parent must therefore come
    // before its children in the form data.
    c->SetName(cd.name);
    created.push_back(c);
    if (auto* ctl = dynamic_cast<TControl*>(c)) {
      TControl* parent = this;
      if (!cd.parent.empty()) {
        parent = dynamic_cast<TControl*>(FindComponent(cd.parent));
        if (!parent) throw rtl::Exception("Parent " + cd.parent + " of " + cd.name + " not found");
      }
      ctl->SetParent(parent);
      ctl->SetBounds(cd.left, cd.top, cd.width, cd.height);
      ctl->TabOrder = cd.tabOrder;
      ctl->Settings = cd.settings;
      // A label's caption is set even when empty; other controls are then left with the caption
      // they were created with.
      if (!cd.caption.empty() || dynamic_cast<TLabel*>(ctl)) ctl->SetCaption(cd.caption);
      if (auto* b = dynamic_cast<TButton*>(ctl)) b->OnClick = handler(cd.onClick);
      // Focus depends on the class alone: a tab order stored for a panel or label does not make it
      // a tab stop.
      const bool focusable = dynamic_cast<TButton*>(ctl) || dynamic_cast<TListBox*>(ctl);
      ctl->TabStop = focusable;
    }
    if (auto it = fields.find(cd.name); it != fields.end()) *it->second = c;
  }
  // Has to follow the loop, since the cycle is worked out from the parent, tab order and tab stop
  // of the finished controls.
  SetUpFocus(FocusCycle());
  // Waits until every component exists and the fields are bound, so Loaded can rely on both. The
  // form's events are bound afterwards, so if this raises, OnDestroy is still empty.
  for (auto* c : created) c->Loaded();  // may raise: the form is not built
  onCreate_ = handler(data.onCreate);
  onDestroy_ = handler(data.onDestroy);
  if (onCreate_) Guarded([this] { onCreate_(this); });
}

// "MyTOOL.v2.exe" gives "Mytool". A name with no full stop is taken whole, and only A to Z are
// lowered, which leaves the bytes of UTF-8 letters alone.
std::string TitleFromExeName(const std::string& exePath) {
  std::string name = rtl::ExtractFileName(exePath);
  name = name.substr(0, name.find('.'));
  for (size_t i = 1; i < name.size(); ++i)
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
  return name;
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, int flags) {
  return Dialogs().MessageBox(text, caption, flags);
}

void TApplication::HandleException(const std::exception& e) {
  std::string message = e.what();
  MessageBox(message + ".", Title, MB_OK | MB_ICONERROR);
}

void TApplication::DestroyMainForm() {
  TForm* f = MainForm;
  // Cleared first, so code run by OnDestroy no longer finds a main form, and a second call frees
  // nothing.
  MainForm = nullptr;
  TForm::Free(f);
}

// The open dialog, through the seam.
bool TOpenDialog::Execute() {
  // Cancelling leaves FileName as it was.
  auto chosen = Dialogs().OpenFile(*this);
  if (!chosen) return false;
  FileName = *chosen;
  return true;
}

}  // namespace vcl
