// Entry point: the application object, the main window, the message loop, the exit code.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "RepairPx/RepairPx.h"
#include "db/dbtables.h"
#include "rtl/path.h"
#include "rtl/wide.h"
#include "vcl/forms.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if ((!platform || !*platform) && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr,
                 "RepairPx: no display available (DISPLAY is not set); the window cannot open.\n");
    return 2;
  }
#endif
  vcl::Application = new vcl::TApplication;
  vcl::Application->Initialize(argc, argv);
  // A folder or a table to open on (what the toolkit left of the arguments).
  if (const auto args = rtl::Utf8Arguments(argc, argv); args.size() > 1) StartupPath = args[1];
  try {
    vcl::Application->CreateForm(fmRepairPx);
  } catch (const std::exception& e) {
    // The runtime's report of an unhandled error.
    std::fprintf(stderr, "Exception in module %s: %s.\n",
                 rtl::ExtractFileName(rtl::ModuleFileName()).c_str(), e.what());
    db::FinalizeSessions();
    return 1;
  }
  vcl::Application->Run();
  vcl::Application->DestroyMainForm();
  db::FinalizeSessions();
  return 0;
}
