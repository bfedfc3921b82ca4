// The program's life: start-up, the single-instance guard, the window and the tray, then the
// window event loop until the program ends.
#pragma once

namespace tuckvault::shell::gtk {

// Does not return while the program runs; a second launch hands its arguments to the first and
// returns the first's answer.
int run(int argc, char** argv);

}  // namespace tuckvault::shell::gtk
