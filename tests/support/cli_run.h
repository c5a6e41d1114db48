// pxrepair run as a user runs it, for the tests of the command line: its exit code and what it
// wrote to standard output and standard error.
#pragma once

#include <string>

namespace pxtest {

struct Result {
  int code = -1;
  std::string out, err;
};

// An argument quoted for the command line (the shell's; the C runtime's on Windows).
std::string Quote(const std::string& s);
// pxrepair with `args`; env is "NAME=value ..." (values quoted with Quote).
Result Pxrepair(const std::string& args, const std::string& env = "");

}  // namespace pxtest
