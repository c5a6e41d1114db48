// What the door's check lets pass: calls of the door, members named like the system's calls, and
// the names in comments and text (a plain open() here, or rename( in a message).
#include <algorithm>
#include <string>
#include <vector>

#include "cli/dialog.h"

void Fine(std::vector<int>& v, cli::Dialog& d, cli::Dialog* p) {
  d.open();
  p->open();
  std::erase(v, 0);
  v.erase(std::remove_if(v.begin(), v.end(), [](int x) { return x < 0; }), v.end());
  const std::string why = "rename(a, b) failed";
  (void)why;
}
