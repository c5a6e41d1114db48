// The controls of the component library, as much as the window uses: over Qt 6 Widgets on Linux
// (controls.cpp), over the Windows API on Windows (controls_win.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtl/classes.h"

#ifdef _WIN32
struct HWND__;
#else
class QWidget;
class QListWidget;
#endif

namespace vcl {

using TNotifyEvent = std::function<void(rtl::TComponent* sender)>;

// A visual control: a window of the system with a parent control, geometry, caption and tab order.
class TControl : public rtl::TComponent {
 public:
#ifdef _WIN32
  // The window is made when the control gets its parent (a form's at once); every control is a
  // child window of its form, placed at its parents' offsets, so that the form gets all their
  // notifications.
  TControl(rtl::TComponent* owner, const wchar_t* windowClass, uint32_t style,
           uint32_t exStyle = 0);
  HWND__* Handle() const { return handle_; }
  // Where the control lies in its form's client area.
  int FormLeft() const;
  int FormTop() const;
#else
  TControl(rtl::TComponent* owner, QWidget* widget);
  QWidget* Widget() const { return widget_; }
#endif
  ~TControl() override;
  TControl* Parent() const { return parent_; }
  void SetParent(TControl* parent);
  virtual void SetBounds(int left, int top, int width, int height);
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  virtual std::string Caption() const { return caption_; }
  virtual void SetCaption(const std::string& text) { caption_ = text; }
  // The text shown while the pointer rests on the control (its tooltip); "" for none.
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& text);
  int TabOrder = -1;  // among siblings; -1 when the control takes no focus
  bool TabStop = false;
  // Settings from the form data that have no property of their own, kept for inspection.
  std::map<std::string, std::string> Settings;

 protected:
#ifdef _WIN32
  virtual void Created() {}  // the window has just been made
  void Place();
  HWND__* handle_ = nullptr;
  const wchar_t* windowClass_;
  uint32_t style_, exStyle_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
#else
  QWidget* widget_;
#endif
  TControl* parent_ = nullptr;
  std::string caption_;
  std::string hint_;
#ifdef _WIN32
  HWND__* tip_ = nullptr;  // the tooltip window that shows hint_
#endif
};

class TButton : public TControl {
 public:
  explicit TButton(rtl::TComponent* owner);
  void SetCaption(const std::string& text) override;
  TNotifyEvent OnClick;
  void Click();  // as a user's click: runs OnClick through the application's error guard
};

class TListBox;
// The list box's items.
class TListBoxStrings : public rtl::TStrings {
 public:
  explicit TListBoxStrings(TListBox& box) : box_(box) {}
  int Add(const std::string& s) override;
  void Clear() override;
  int Count() const override;
  std::string Get(int index) const override;

 private:
  TListBox& box_;
};

class TListBox : public TControl {
 public:
  explicit TListBox(rtl::TComponent* owner);
  rtl::TStrings& Items() { return items_; }
  int ItemIndex() const;  // -1 when nothing is selected
  void SetItemIndex(int index);
  int ItemHeight = 12;
#ifndef _WIN32
  QListWidget* List() const;
#endif

 private:
#ifdef _WIN32
  void Created() override;
#endif
  TListBoxStrings items_;
};

class TLabel : public TControl {
 public:
  explicit TLabel(rtl::TComponent* owner);
  void SetCaption(const std::string& text) override;  // sizes the label to its text
};

class TGroupBox : public TControl {
 public:
  explicit TGroupBox(rtl::TComponent* owner);
  void SetCaption(const std::string& text) override;
};

class TPanel : public TControl {
 public:
  explicit TPanel(rtl::TComponent* owner);
#ifdef _WIN32
 private:
  void Created() override;
#endif
};

// A 32 x 32 icon, drawn by the program itself.
class TIcon {
 public:
  static TIcon Application();  // the application icon (16 colours)
  static TIcon Decoration();   // the window's picture (256 colours)
  std::vector<uint32_t> argb;  // 32 * 32 pixels
  int width = 32, height = 32;
};

class TImage : public TControl {
 public:
  explicit TImage(rtl::TComponent* owner);
  ~TImage() override;
  void SetPicture(const TIcon& icon);

 private:
#ifdef _WIN32
  void Created() override;
  TIcon picture_;
  void* bitmap_ = nullptr;
#endif
};

// Range and position are 16-bit unsigned, as the bar keeps them; the widget shows what fits.
class TProgressBar : public TControl {
 public:
  explicit TProgressBar(rtl::TComponent* owner);
  uint16_t Min() const { return min_; }
  uint16_t Max() const { return max_; }
  uint16_t Position() const { return position_; }
  void SetMin(uint16_t v);
  void SetMax(uint16_t v);
  void SetPosition(uint16_t v);

 private:
#ifdef _WIN32
  void Created() override;
#endif
  void Sync();
  uint16_t min_ = 0, max_ = 100, position_ = 0;
};

enum TOpenOption { ofReadOnly, ofHideReadOnly, ofOldStyleDialog };

class TOpenDialog : public rtl::TComponent {
 public:
  explicit TOpenDialog(rtl::TComponent* owner) : rtl::TComponent(owner) {}
  std::string Filter;
  std::string DefaultExt;
  std::vector<TOpenOption> Options;
  std::string FileEditStyle;
  std::string FileName;  // kept between uses
  // Shows the dialog through the seam; true and FileName set when the user confirmed.
  bool Execute();
};

}  // namespace vcl
