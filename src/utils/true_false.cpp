// true and false: only a status.
#include "applets.h"

int true_main(int, char**) { return 0; }

int false_main(int, char**) { return 1; }
