#include <cstdio>
int main() { std::puts("pxrepair"); return 0; }
