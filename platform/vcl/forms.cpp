#include "vcl/forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include "rtl/exceptions.h"
#include "rtl/path.h"

namespace vcl {

TApplication* Application = nullptr;
TScreen* Screen = nullptr;

namespace {
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::map<std::string, ComponentFactory>& Factories() {
  static std::map<std::string, ComponentFactory> f;
  return f;
}

// The Qt implementation of the dialog seam.
class QtDialogs : public DialogSeam {
 public:
  int MessageBox(const std::string& text, const std::string& caption, int flags) override {
    QMessageBox box;
    box.setWindowTitle(Q(caption));
    box.setText(Q(text));
    box.setIcon((flags & 0xF0) == MB_ICONERROR ? QMessageBox::Critical : QMessageBox::NoIcon);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return IDOK;
  }
  std::optional<std::string> OpenFile(const TOpenDialog& d) override {
    // "DB Files|*.db" -> "DB Files (*.db)"
    QString filter;
    const std::string& f = d.Filter;
    for (size_t pos = 0; pos < f.size();) {
      const size_t bar = f.find('|', pos);
      if (bar == std::string::npos) break;
      size_t end = f.find('|', bar + 1);
      if (end == std::string::npos) end = f.size();
      if (!filter.isEmpty()) filter += ";;";
      filter += Q(f.substr(pos, bar - pos)) + " (" + Q(f.substr(bar + 1, end - bar - 1)) + ")";
      pos = end + 1;
    }
    QFileDialog dialog(nullptr, QString(), Q(rtl::ExtractFilePath(d.FileName)), filter);
    dialog.setFileMode(QFileDialog::AnyFile);  // a typed name need not exist
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    if (!d.FileName.empty()) dialog.selectFile(Q(d.FileName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdString();
  }
};

std::shared_ptr<DialogSeam>& SeamSlot() {
  static std::shared_ptr<DialogSeam> seam;
  return seam;
}

// The form's window: closing it is the form's Close.
class FormWidget : public QWidget {
 public:
  FormWidget() : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                      Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                                      Qt::MSWindowsFixedSizeDialogHint) {}
};

void RegisterBuiltins() {
  auto& f = Factories();
  if (!f.empty()) return;
  f["TButton"] = [](rtl::TComponent* o, const ComponentData&) { return new TButton(o); };
  f["TListBox"] = [](rtl::TComponent* o, const ComponentData& d) {
    auto* l = new TListBox(o);
    if (auto it = d.settings.find("ItemHeight"); it != d.settings.end()) l->ItemHeight = std::stoi(it->second);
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
    const std::string opts = get("Options");
    if (opts.find("ofReadOnly") != std::string::npos) dlg->Options.push_back(ofReadOnly);
    if (opts.find("ofHideReadOnly") != std::string::npos) dlg->Options.push_back(ofHideReadOnly);
    if (opts.find("ofOldStyleDialog") != std::string::npos) dlg->Options.push_back(ofOldStyleDialog);
    return dlg;
  };
}
}  // namespace

DialogSeam& Dialogs() {
  static QtDialogs qt;
  auto& s = SeamSlot();
  return s ? *s : static_cast<DialogSeam&>(qt);
}

void SetDialogSeam(std::shared_ptr<DialogSeam> seam) { SeamSlot() = std::move(seam); }

void RegisterComponentClass(const std::string& className, ComponentFactory factory) {
  RegisterBuiltins();
  Factories()[className] = std::move(factory);
}

void Guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    if (Application) Application->HandleException(e);
  }
}

// ---- TForm ----
TForm::TForm(rtl::TComponent* owner) : TControl(owner, new FormWidget) {}

TForm::~TForm() = default;

void TForm::Free(TForm* form) {
  if (!form) return;
  form->DoDestroy();
  delete form;
}

void TForm::DoDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  if (onDestroy_) Guarded([this] { onDestroy_(this); });
}

void TForm::SetCaption(const std::string& text) {
  TControl::SetCaption(text);
  widget_->setWindowTitle(Q(text));
}

void TForm::Show() {
  if (!widget_->isVisible()) {
    if (QScreen* s = QGuiApplication::primaryScreen()) {
      const QRect r = s->availableGeometry();
      widget_->move(r.x() + (r.width() - widget_->width()) / 2, r.y() + (r.height() - widget_->height()) / 2);
    }
  }
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
}

void TForm::Close() { widget_->close(); }
bool TForm::Visible() const { return widget_->isVisible(); }

std::vector<TControl*> TForm::FocusCycle() const {
  // Depth-first over the parent tree, siblings by tab order; only tab stops take focus.
  std::vector<TControl*> out;
  std::function<void(const TControl*)> visit = [&](const TControl* parent) {
    std::vector<TControl*> kids;
    for (int i = 0; i < ComponentCount(); ++i)
      if (auto* c = dynamic_cast<TControl*>(Components(i)); c && c->Parent() == parent) kids.push_back(c);
    std::stable_sort(kids.begin(), kids.end(), [](TControl* a, TControl* b) { return a->TabOrder < b->TabOrder; });
    for (auto* k : kids) {
      if (k->TabStop) out.push_back(k);
      visit(k);
    }
  };
  visit(this);
  return out;
}

void TForm::ReadFormData(const FormData& data, const FieldTable& fields, const HandlerTable& handlers) {
  RegisterBuiltins();
  SetName(data.className.size() > 1 ? data.className.substr(1) : data.className);
  SetCaption(data.caption);
  widget_->setFixedSize(data.clientWidth, data.clientHeight);  // bsSingle: fixed size
  QFont font(Q(data.fontName));
  font.setPixelSize(data.fontHeight < 0 ? -data.fontHeight : data.fontHeight);
  font.setStyleStrategy(QFont::PreferAntialias);
  widget_->setFont(font);
  {
    const TIcon icon = TIcon::Application();
    QImage img(reinterpret_cast<const uchar*>(icon.argb.data()), icon.width, icon.height, QImage::Format_ARGB32);
    widget_->setWindowIcon(QIcon(QPixmap::fromImage(img.copy())));
  }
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
      if (!cd.caption.empty() || dynamic_cast<TLabel*>(ctl)) ctl->SetCaption(cd.caption);
      if (auto* b = dynamic_cast<TButton*>(ctl)) b->OnClick = handler(cd.onClick);
      const bool focusable = dynamic_cast<TButton*>(ctl) || dynamic_cast<TListBox*>(ctl);
      ctl->TabStop = focusable;
      ctl->Widget()->setFocusPolicy(focusable ? Qt::StrongFocus : Qt::NoFocus);
    }
    if (auto it = fields.find(cd.name); it != fields.end()) *it->second = c;
  }
  const auto cycle = FocusCycle();
  for (size_t i = 1; i < cycle.size(); ++i) QWidget::setTabOrder(cycle[i - 1]->Widget(), cycle[i]->Widget());
  for (auto* c : created) c->Loaded();  // may raise: the form is not built
  onCreate_ = handler(data.onCreate);
  onDestroy_ = handler(data.onDestroy);
  if (onCreate_) Guarded([this] { onCreate_(this); });
}

// ---- TScreen ----
void TScreen::SetCursor(int cursor) {
  cursor_ = cursor;
  if (!qApp) return;
  while (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
  if (cursor == crHourGlass) QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

// ---- TApplication ----
std::string TitleFromExeName(const std::string& exePath) {
  std::string name = rtl::ExtractFileName(exePath);
  name = name.substr(0, name.find('.'));
  for (size_t i = 1; i < name.size(); ++i)
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
  return name;
}

TApplication::TApplication() : rtl::TComponent(nullptr) {
  Title = TitleFromExeName(rtl::ModuleFileName());
  if (!Screen) Screen = new TScreen;
}

void TApplication::Initialize(int& argc, char** argv) {
  if (!qApp) new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);
  // The form's font is mapped to a Korean font that this platform has.
  QFont::insertSubstitution(QString::fromUtf8("굴림체"), "NanumGothicCoding");
  QFont::insertSubstitution(QString::fromUtf8("굴림"), "NanumGothic");
}

void TApplication::Run() {
  if (!MainForm) return;
  MainForm->Show();
  QApplication::exec();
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
  MainForm = nullptr;
  TForm::Free(f);
}

}  // namespace vcl
