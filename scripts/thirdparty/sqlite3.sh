# SQLite for the Windows build's export --format sqlite: Debian's sqlite3 source package, its
# single-file amalgamation made with the source's own tools (they need tclsh: Debian's tcl), and
# compiled into a static library.
PX_LIB=sqlite3
PX_LIB_SOURCE=sqlite3

px_lib_prepare() {
  cd "$1"
  ./configure --disable-tcl --disable-readline >configure.log 2>&1 || { cat configure.log >&2; return 1; }
  make -s sqlite3.c >make.log 2>&1 || { tail -30 make.log >&2; return 1; }
}

px_lib_build() {
  local src=$1 out=$3
  cd "$src"
  # Threads as on Linux (serialized by default), no extensions loaded from files, and the
  # statistics the planner uses as Debian's library keeps them.
  $CC -O2 -DNDEBUG -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_ENABLE_FTS5 \
    -DSQLITE_ENABLE_STAT4 -DSQLITE_DEFAULT_FOREIGN_KEYS=0 -c sqlite3.c -o "$out/sqlite3.o"
  $AR rcs "$out/lib/libsqlite3.a" "$out/sqlite3.o"
  rm -f "$out/sqlite3.o"
  cp sqlite3.h sqlite3ext.h "$out/include/"
}
