#include "shell/gtk/app.hpp"

int main(int argc, char** argv) { return tuckvault::shell::gtk::run(argc, argv); }
