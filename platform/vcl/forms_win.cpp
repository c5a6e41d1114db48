// Forms, the application and the screen over the Windows API.
#include "vcl/forms.h"

#include <algorithm>

#include "rtl/exceptions.h"
#include "rtl/path.h"
#include "rtl/wide.h"
#include "vcl/platform.h"
// The system's headers last: their macros (MB_OK, MessageBox, ...) would rename ours.
#include "vcl/win32.h"

#include <commctrl.h>
#include <commdlg.h>

namespace vcl {

TApplication* Application = nullptr;
TScreen* Screen = nullptr;

namespace {

HFONT gFont = nullptr;
HICON gIcon = nullptr;

// The Windows API's message box and open dialog.
class WindowsDialogs : public DialogSeam {
 public:
  int MessageBox(const std::string& text, const std::string& caption, int flags) override {
    HWND owner = Application && Application->MainForm ? Application->MainForm->Handle() : nullptr;
    // Ours are the system's values.
    const UINT icon = (flags & 0xF0) == 0x10   ? MB_ICONERROR
                      : (flags & 0xF0) == 0x30 ? MB_ICONWARNING
                                               : 0;
    MessageBoxW(owner, rtl::Wide(text).c_str(), rtl::Wide(caption).c_str(), MB_OK | icon);
    return 1;
  }
  std::optional<std::string> OpenFile(const TOpenDialog& d) override {
    // "DB Files|*.db" -> "DB Files\0*.db\0\0"
    std::wstring filter = rtl::Wide(d.Filter);
    std::replace(filter.begin(), filter.end(), L'|', L'\0');
    filter.append(2, L'\0');
    std::wstring file(32768, L'\0');
    const std::wstring initial = rtl::Wide(d.FileName);
    std::copy(initial.begin(), initial.begin() + std::min(initial.size(), file.size() - 1),
              file.begin());
    const std::wstring folder = rtl::Wide(rtl::FolderOf(d.FileName));
    const std::wstring ext = rtl::Wide(d.DefaultExt);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner =
        Application && Application->MainForm ? Application->MainForm->Handle() : nullptr;
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    ofn.lpstrDefExt = ext.empty() ? nullptr : ext.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR;  // a typed name need not exist
    for (TOpenOption o : d.Options) {
      if (o == ofReadOnly) ofn.Flags |= OFN_READONLY;
      if (o == ofHideReadOnly) ofn.Flags |= OFN_HIDEREADONLY;
    }
    if (!GetOpenFileNameW(&ofn)) return std::nullopt;
    return rtl::Utf8(file.c_str());
  }
};

LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED && lp)
        if (auto* b = dynamic_cast<TButton*>(win32::ControlOf(reinterpret_cast<HWND>(lp)))) {
          b->Click();
          return 0;
        }
      break;
    case WM_SETCURSOR:
      if (Screen && Screen->Cursor() == crHourGlass) {
        ::SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_GETFONT:  // a top-level window keeps no font of its own
      return reinterpret_cast<LRESULT>(win32::FormFont());
    case WM_CTLCOLORSTATIC:  // labels and pictures on the face colour
      SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_CLOSE:
      ShowWindow(window, SW_HIDE);
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wp, lp);
}

// Called for each font of the face asked for: one is enough. (A named function: a lambda has no
// conversion to the stdcall callbacks of 32-bit Windows.)
int CALLBACK NoteFontFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

// A font by face name, or nullptr when the system has no such face.
HFONT FontIfPresent(const std::wstring& face, int pixels) {
  LOGFONTW want{};
  want.lfCharSet = DEFAULT_CHARSET;
  face.copy(want.lfFaceName, LF_FACESIZE - 1);
  bool found = false;
  HDC dc = GetDC(nullptr);
  EnumFontFamiliesExW(dc, &want, NoteFontFound, reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, dc);
  if (!found) return nullptr;
  return CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                     face.c_str());
}

// The form's font, or the first of its substitutes this machine has: the same Korean faces under
// their Latin names, then the Korean fonts of other systems, then the dialog font.
HFONT MakeFont(const std::string& name, int pixels) {
  std::vector<std::wstring> faces{rtl::Wide(name)};
  if (name == "굴림체")
    faces.insert(faces.end(),
                 {L"GulimChe", L"NanumGothicCoding", L"Malgun Gothic", L"NanumGothic"});
  else if (name == "굴림")
    faces.insert(faces.end(), {L"Gulim", L"NanumGothic", L"Malgun Gothic"});
  faces.push_back(L"MS Shell Dlg 2");
  for (const auto& f : faces)
    if (HFONT h = FontIfPresent(f, pixels)) return h;
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

HICON MakeIcon(const TIcon& icon) {
  HBITMAP color = CreateBitmap(icon.width, icon.height, 1, 32, icon.argb.data());
  std::vector<uint8_t> maskBits(static_cast<size_t>(icon.width * icon.height / 8), 0);
  HBITMAP mask = CreateBitmap(icon.width, icon.height, 1, 1, maskBits.data());
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON h = CreateIconIndirect(&info);
  DeleteObject(color);
  DeleteObject(mask);
  return h;
}

}  // namespace

namespace win32 {
HFONT FormFont() { return gFont ? gFont : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

const wchar_t* FormClass() {
  static const wchar_t* name = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = FormProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = L"RepairPxForm";
    RegisterClassExW(&wc);
    return L"RepairPxForm";
  }();
  return name;
}
}  // namespace win32

DialogSeam& PlatformDialogs() {
  static WindowsDialogs dialogs;
  return dialogs;
}

// ---- TForm ----
// bsSingle: no resizing. The form paints its face beneath its children too: a group box draws
// only its frame and caption.
constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;

TForm::TForm(rtl::TComponent* owner) : TControl(owner, win32::FormClass(), kFormStyle) {
  handle_ = CreateWindowExW(0, windowClass_, L"", kFormStyle, CW_USEDEFAULT, CW_USEDEFAULT, 100,
                            100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!handle_) throw rtl::Exception("The form's window could not be made");
  win32::Register(handle_, this);
}

TForm::~TForm() = default;

void TForm::SetUpWindow(const FormData& data) {
  // bsSingle: a fixed size, its client area as the form data says.
  RECT r{0, 0, win32::Scaled(data.clientWidth), win32::Scaled(data.clientHeight)};
  AdjustWindowRectEx(&r, kFormStyle, FALSE, 0);
  width_ = data.clientWidth;
  height_ = data.clientHeight;
  SetWindowPos(handle_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (gFont) DeleteObject(gFont);
  gFont = MakeFont(data.fontName,
                   win32::Scaled(data.fontHeight < 0 ? -data.fontHeight : data.fontHeight));
  SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(gFont), FALSE);
  if (!gIcon) gIcon = MakeIcon(TIcon::Application());
  SendMessageW(handle_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(gIcon));
  SendMessageW(handle_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(gIcon));
}

void TForm::SetUpFocus(const std::vector<TControl*>& cycle) {
  // The dialog manager walks the form's children in Z order: put them in the cycle's order, and
  // the frames (group boxes, panels) beneath everything so that they never cover a control.
  HWND after = HWND_TOP;
  for (TControl* c : cycle) {
    SetWindowPos(c->Handle(), after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = c->Handle();
  }
  // The first created lowest: a frame lies above the frame it sits in.
  for (int i = ComponentCount() - 1; i >= 0; --i)
    if (auto* c = dynamic_cast<TControl*>(Components(i)); c && c->Handle() && !c->TabStop)
      if (dynamic_cast<TGroupBox*>(c) || dynamic_cast<TPanel*>(c))
        SetWindowPos(c->Handle(), HWND_BOTTOM, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TForm::SetCaption(const std::string& text) {
  TControl::SetCaption(text);
  SetWindowTextW(handle_, rtl::Wide(text).c_str());
}

void TForm::Show() {
  if (!IsWindowVisible(handle_)) {
    // Centred on the work area (poScreenCenter).
    RECT work{}, frame{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(handle_, &frame);
    const int w = frame.right - frame.left, h = frame.bottom - frame.top;
    SetWindowPos(handle_, nullptr, work.left + (work.right - work.left - w) / 2,
                 work.top + (work.bottom - work.top - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  ShowWindow(handle_, SW_SHOW);
  UpdateWindow(handle_);
  SetForegroundWindow(handle_);
}

void TForm::Close() { SendMessageW(handle_, WM_CLOSE, 0, 0); }
bool TForm::Visible() const { return IsWindowVisible(handle_) != FALSE; }

// ---- TScreen ----
void TScreen::SetCursor(int cursor) {
  cursor_ = cursor;
  ::SetCursor(LoadCursorW(nullptr, cursor == crHourGlass ? IDC_WAIT : IDC_ARROW));
}

// ---- TApplication ----
TApplication::TApplication() : rtl::TComponent(nullptr) {
  Title = TitleFromExeName(rtl::ModuleFileName());
  if (!Screen) Screen = new TScreen;
}

void TApplication::Initialize(int&, char**) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
}

void TApplication::Run() {
  if (!MainForm) return;
  MainForm->Show();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (MainForm && IsDialogMessageW(MainForm->Handle(), &msg))
      continue;  // Tab between the controls
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace vcl
