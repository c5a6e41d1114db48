// The controls of the component library over the Windows API.
#include "vcl/controls.h"

#include <algorithm>
#include <map>

#include "rtl/exceptions.h"
#include "rtl/wide.h"
#include "vcl/dialogs.h"
#include "vcl/forms.h"
// The system's headers last: their macros (MB_OK, MessageBox, ...) would rename ours.
#include "vcl/win32.h"

#include <commctrl.h>

namespace vcl {

namespace win32 {
namespace {
std::map<HWND, TControl*>& Windows() {
  static std::map<HWND, TControl*> m;
  return m;
}
}  // namespace
TControl* ControlOf(HWND window) {
  auto it = Windows().find(window);
  return it == Windows().end() ? nullptr : it->second;
}
void Register(HWND window, TControl* control) { Windows()[window] = control; }
void Unregister(HWND window) { Windows().erase(window); }

namespace {
int gDpi = 0;
}  // namespace
int ScreenDpi() {
  if (!gDpi) {
    HDC dc = GetDC(nullptr);
    gDpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc) ReleaseDC(nullptr, dc);
    if (gDpi <= 0) gDpi = 96;
  }
  return gDpi;
}
void SetScreenDpi(int dpi) { gDpi = dpi; }
int Scaled(int pixelsAt96) { return MulDiv(pixelsAt96, ScreenDpi(), 96); }
// Rounded up, so that what is scaled again holds the text it was measured for.
int Unscaled(int pixels) { return (pixels * 96 + ScreenDpi() - 1) / ScreenDpi(); }
}  // namespace win32

// Stores only what CreateWindowExW will need; the window comes with SetParent. windowClass is kept
// as a pointer, so the string must outlive the control.
TControl::TControl(rtl::TComponent* owner, const wchar_t* windowClass, uint32_t style,
                   uint32_t exStyle)
    : rtl::TComponent(owner), windowClass_(windowClass), style_(style), exStyle_(exStyle) {}

TControl::~TControl() {
  // Children first: their windows live inside ours.
  DestroyComponents();
  if (tip_) DestroyWindow(tip_);
  if (handle_) {
    win32::Unregister(handle_);
    DestroyWindow(handle_);
  }
}

// Adds up the offsets of the containers but leaves out the form's own position, the form being the
// one with no parent. A button at 10 in a group box at 20 in a panel at 5 gives 10 + 20 + 5 = 35.
int TControl::FormLeft() const {
  return left_ + (parent_ && parent_->parent_ ? parent_->FormLeft() : 0);
}
int TControl::FormTop() const {
  return top_ + (parent_ && parent_->parent_ ? parent_->FormTop() : 0);
}

void TControl::SetParent(TControl* parent) {
  parent_ = parent;
  if (!parent || handle_) return;
  // The form's window holds every control's.
  TControl* form = parent;
  while (form->parent_) form = form->parent_;
  handle_ = CreateWindowExW(exStyle_, windowClass_, rtl::Wide(caption_).c_str(),
                            WS_CHILD | WS_VISIBLE | style_, win32::Scaled(FormLeft()),
                            win32::Scaled(FormTop()), win32::Scaled(width_), win32::Scaled(height_),
                            form->Handle(), nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!handle_) throw rtl::Exception("The control's window could not be made");
  win32::Register(handle_, this);
  SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(win32::FormFont()), FALSE);
  Created();
  if (!hint_.empty()) SetHint(hint_);
}

void TControl::SetHint(const std::string& text) {
  hint_ = text;
  if (!handle_) return;  // given to the window once it is made
  TControl* form = this;
  while (form->parent_) form = form->parent_;
  if (!tip_) {
    tip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                           WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, form->Handle(), nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    if (!tip_) return;  // no tooltip: the text is still the control's Hint
    SendMessageW(tip_, TTM_SETMAXTIPWIDTH, 0, 600);  // long texts wrap at their line breaks
  }
  std::wstring w = rtl::Wide(text);
  TOOLINFOW info{};
  info.cbSize = sizeof info;
  info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  info.hwnd = form->Handle();
  info.uId = reinterpret_cast<UINT_PTR>(handle_);
  SendMessageW(tip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
  if (w.empty()) return;
  info.lpszText = w.data();
  SendMessageW(tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
}

void TControl::Place() {
  if (!handle_) return;
  if (parent_)
    MoveWindow(handle_, win32::Scaled(FormLeft()), win32::Scaled(FormTop()), win32::Scaled(width_),
               win32::Scaled(height_), TRUE);
  // Controls inside this one move with it.
  for (int i = 0; i < Owner()->ComponentCount(); ++i)
    if (auto* c = dynamic_cast<TControl*>(Owner()->Components(i));
        c && c->parent_ == this && c != this)
      c->Place();
}

void TControl::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  Place();
}
int TControl::Left() const { return left_; }
int TControl::Top() const { return top_; }
int TControl::Width() const { return width_; }
int TControl::Height() const { return height_; }

// ---- TButton ----
TButton::TButton(rtl::TComponent* owner) : TControl(owner, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP) {}

void TButton::SetCaption(const std::string& text) {
  TControl::SetCaption(text);
  if (handle_) SetWindowTextW(handle_, rtl::Wide(text).c_str());
}

void TButton::Click() {
  if (OnClick) Guarded([this] { OnClick(this); });
}

// ---- TListBox ----
TListBox::TListBox(rtl::TComponent* owner)
    : TControl(owner, L"LISTBOX", LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP,
               WS_EX_CLIENTEDGE),
      items_(*this) {}

void TListBox::Created() { SendMessageW(handle_, LB_SETITEMHEIGHT, 0, win32::Scaled(ItemHeight)); }

int TListBox::ItemIndex() const {
  if (!handle_) return -1;
  const LRESULT i = SendMessageW(handle_, LB_GETCURSEL, 0, 0);
  return i == LB_ERR ? -1 : static_cast<int>(i);
}

void TListBox::SetItemIndex(int index) {
  if (!handle_) return;
  // -1 makes LB_SETCURSEL clear the selection; an index past the end is treated the same way.
  SendMessageW(handle_, LB_SETCURSEL, index >= 0 && index < items_.Count() ? index : -1, 0);
  UpdateWindow(handle_);
}

int TListBoxStrings::Add(const std::string& s) {
  if (!box_.Handle()) throw rtl::EListError("The list has no window yet");
  const LRESULT i =
      SendMessageW(box_.Handle(), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(rtl::Wide(s).c_str()));
  if (i == LB_ERR || i == LB_ERRSPACE) throw rtl::EOutOfMemory("Out of memory");
  return static_cast<int>(i);
}
void TListBoxStrings::Clear() {
  if (box_.Handle()) SendMessageW(box_.Handle(), LB_RESETCONTENT, 0, 0);
}
int TListBoxStrings::Count() const {
  return box_.Handle() ? static_cast<int>(SendMessageW(box_.Handle(), LB_GETCOUNT, 0, 0)) : 0;
}
std::string TListBoxStrings::Get(int index) const {
  if (index < 0 || index >= Count())
    throw rtl::EListError("List index out of bounds (" + std::to_string(index) + ")");
  const LRESULT n = SendMessageW(box_.Handle(), LB_GETTEXTLEN, index, 0);
  // LB_GETTEXTLEN leaves out the terminating NUL that LB_GETTEXT writes: for ABC the buffer has 4
  // characters and is cut back to 3. LB_ERR is negative and counts as length 0.
  std::wstring w(static_cast<size_t>(std::max<LRESULT>(n, 0)) + 1, L'\0');
  SendMessageW(box_.Handle(), LB_GETTEXT, index, reinterpret_cast<LPARAM>(w.data()));
  w.resize(static_cast<size_t>(std::max<LRESULT>(n, 0)));
  return rtl::Utf8(w);
}

// ---- TLabel ----
// SS_NOTIFY: the label takes the pointer's messages, so that its tooltip shows.
TLabel::TLabel(rtl::TComponent* owner)
    : TControl(owner, L"STATIC", SS_LEFT | SS_NOPREFIX | SS_NOTIFY) {}

void TLabel::SetCaption(const std::string& text) {
  TControl::SetCaption(text);
  const std::wstring w = rtl::Wide(text);
  // Sized to its text, keeping its top-left corner.
  SIZE size{0, 0};
  if (HDC dc = GetDC(nullptr)) {
    HGDIOBJ old = SelectObject(dc, win32::FormFont());
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    if (!w.empty()) GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size);
    size.cy = tm.tmHeight;
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
  }
  width_ = text.empty() ? 0 : win32::Unscaled(size.cx);
  height_ = win32::Unscaled(size.cy);
  if (handle_) {
    SetWindowTextW(handle_, w.c_str());
    Place();
    UpdateWindow(handle_);
  }
}

// ---- TGroupBox, TPanel ----
TGroupBox::TGroupBox(rtl::TComponent* owner) : TControl(owner, L"BUTTON", BS_GROUPBOX) {}
void TGroupBox::SetCaption(const std::string& text) {
  TControl::SetCaption(text);
  if (handle_) SetWindowTextW(handle_, rtl::Wide(text).c_str());
}

// BevelOuter bvNone: nothing of it shows, and its controls are the form's windows, so its own
// window stays hidden.
TPanel::TPanel(rtl::TComponent* owner) : TControl(owner, L"STATIC", 0) {}
void TPanel::Created() { ShowWindow(handle_, SW_HIDE); }

// ---- TImage ----
TImage::TImage(rtl::TComponent* owner) : TControl(owner, L"STATIC", SS_BITMAP) {}

TImage::~TImage() {
  if (bitmap_) DeleteObject(static_cast<HBITMAP>(bitmap_));
}

void TImage::SetPicture(const TIcon& icon) {
  picture_ = icon;
  if (handle_) Created();
}

void TImage::Created() {
  if (picture_.argb.empty()) return;
  // The picture over the face colour (a static control draws no transparency), unscaled.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = picture_.width;
  // A negative height stores the rows from the top down, which makes px[i] the same pixel as
  // argb[i].
  info.bmiHeader.biHeight = -picture_.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bmp) return;
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  auto* px = static_cast<uint32_t*>(bits);
  // Writes one pixel for each entry of argb, so argb must not hold more than width * height of
  // them.
  for (size_t i = 0; i < picture_.argb.size(); ++i) {
    const uint32_t c = picture_.argb[i];
    const uint32_t a = c >> 24;
    // Weights icon and background by alpha: with a = 51, fg 200 and bg 100 this is (10200 + 20400)
    // / 255 = 120. Alpha 0 gives the background, 255 the icon.
    auto mix = [&](uint32_t fg, uint32_t bg) { return (fg * a + bg * (255 - a)) / 255; };
    // The channels are repacked because a COLORREF keeps red in its low byte, while this bitmap
    // keeps blue there.
    px[i] = mix((c >> 16) & 0xFF, GetRValue(face)) << 16 |
            mix((c >> 8) & 0xFF, GetGValue(face)) << 8 | mix(c & 0xFF, GetBValue(face));
  }
  HGDIOBJ old = reinterpret_cast<HGDIOBJ>(
      SendMessageW(handle_, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bmp)));
  if (old && old != bmp) DeleteObject(old);
  if (bitmap_) DeleteObject(static_cast<HBITMAP>(bitmap_));
  bitmap_ = bmp;
}

// ---- TProgressBar ----
TProgressBar::TProgressBar(rtl::TComponent* owner) : TControl(owner, PROGRESS_CLASSW, 0) {}

void TProgressBar::Created() { Sync(); }
void TProgressBar::SetMin(uint16_t v) {
  min_ = v;
  Sync();
}
void TProgressBar::SetMax(uint16_t v) {
  max_ = v;
  Sync();
}
void TProgressBar::SetPosition(uint16_t v) {
  position_ = v;
  Sync();
}

void TProgressBar::Sync() {
  if (!handle_) return;
  // Keeps the upper end from falling below the lower, which std::clamp requires: min 50 and max 20
  // give 50 to 50. This also lets SetMin and SetMax come in either order.
  const int hi = std::max(min_, max_);
  SendMessageW(handle_, PBM_SETRANGE32, min_, hi);
  // A position outside the range shows as the nearest end.
  SendMessageW(handle_, PBM_SETPOS, std::clamp<int>(position_, min_, hi), 0);
  UpdateWindow(handle_);  // the work runs on this thread: show it now
}

}  // namespace vcl
