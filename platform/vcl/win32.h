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

// The form data's coordinates are pixels at 96 dots an inch; the program tells the system it
// lays itself out for the system's DPI (its manifest), so each coordinate, size and the font's
// height go to the system scaled by the screen's DPI, read once, and back (a label's size).
int ScreenDpi();
int Scaled(int pixelsAt96);
int Unscaled(int pixels);
// For the tests: the DPI to lay out for from now on (0: the screen's again).
void SetScreenDpi(int dpi);
// The window class of forms, registered on first use.
const wchar_t* FormClass();

}  // namespace win32
}  // namespace vcl
