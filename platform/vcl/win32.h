// What the Windows back end's controls and forms share (not part of the library's interface).
#pragma once

#include <windows.h>
#undef MessageBox  // the library's own method names

#include <string>

namespace vcl {

class TControl;

namespace win32 {

// The control a window of ours stands for; nullptr for another window.
TControl* ControlOf(HWND window);
void Register(HWND window, TControl* control);
void Unregister(HWND window);

// The font of the form being built (the form data's font, or its substitute).
HFONT FormFont();
// The window class of forms, registered on first use.
const wchar_t* FormClass();

}  // namespace win32
}  // namespace vcl
