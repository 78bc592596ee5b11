#include "shell/run.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build: fontconfig (under GTK) keeps its font cache, and
// JavaScriptCore and WebKit some of their tables, for the whole life of the
// process and never free them; those are no leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n";
}
#endif

int main(int argc, char** argv) { return rb::Run(argc, argv); }
