/*
 * Calls settle_allocator before run, whose result becomes the exit status.
 */
#include "platform/heap.hpp"
#include "shell/gtk/app.hpp"

int main(int argc, char** argv) {
  tuckvault::platform::settle_allocator();
  return tuckvault::shell::gtk::run(argc, argv);
}
