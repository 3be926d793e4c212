#include "shell/gtk/gtk_shell.h"

int main() { return quorvel::run_gtk_application(); }
