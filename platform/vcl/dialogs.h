// The one seam through which every modal box, the error box and the open dialog pass. The
// real implementation shows Qt dialogs; tests install a scripted one that records what was
// shown and answers from a script.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vcl {

class TOpenDialog;

inline constexpr int MB_OK = 0x00;
inline constexpr int MB_ICONERROR = 0x10;
inline constexpr int MB_ICONWARNING = 0x30;
inline constexpr int IDOK = 1;

class DialogSeam {
 public:
  virtual ~DialogSeam() = default;
  // A modal message box; returns the button pressed.
  virtual int MessageBox(const std::string& text, const std::string& caption, int flags) = 0;
  // The open dialog; the chosen full path, or nothing when cancelled.
  virtual std::optional<std::string> OpenFile(const TOpenDialog& dialog) = 0;
};

// The seam in force (the Qt one unless a test set another). SetDialogSeam(nullptr) restores it.
DialogSeam& Dialogs();
void SetDialogSeam(std::shared_ptr<DialogSeam> seam);

// Records every box and answers the open dialog from a queue.
class ScriptedDialogs : public DialogSeam {
 public:
  struct Shown {
    std::string text, caption;
    int flags;
  };
  int MessageBox(const std::string& text, const std::string& caption, int flags) override {
    shown.push_back({text, caption, flags});
    if (onMessageBox) onMessageBox();
    return IDOK;
  }
  std::optional<std::string> OpenFile(const TOpenDialog&) override {
    ++openDialogs;
    if (openAnswers.empty()) return std::nullopt;
    auto a = openAnswers.front();
    openAnswers.pop_front();
    return a;
  }
  std::vector<Shown> shown;
  std::deque<std::optional<std::string>> openAnswers;
  int openDialogs = 0;
  std::function<void()> onMessageBox;  // runs while the box is "shown"
};

}  // namespace vcl
