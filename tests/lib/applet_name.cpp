// The message prefix of library routines under test; a test binary that
// links the dispatcher gets the real one.
extern const char* kx_applet_name;
__attribute__((weak)) const char* kx_applet_name = "kx";
