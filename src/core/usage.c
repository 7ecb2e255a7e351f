/* The usage texts, made from applets.def: one per row of the command table,
   in row order, each ended by a NUL. C, because C lets the last text end on
   the literal's own NUL: the block holds the texts and nothing after them. */

/* The text of a command without help: the single byte 0x08. */
#define KX_NO_HELP "\b"

#define KX_APPLET(name, main, install_class, rule, usage) usage "\0"
static const char every_text_and_one_more_nul[] =
#include "applets.def"
    ;
const char usage_messages[sizeof every_text_and_one_more_nul - 1] =
#include "applets.def"
    ;
#undef KX_APPLET
