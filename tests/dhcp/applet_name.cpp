// The dispatcher sets the command's name; unit tests stand in for it (weak,
// so a stand-in of the harness wins when there is one).
extern const char* kx_applet_name;
__attribute__((weak)) const char* kx_applet_name = "ovrinc";
