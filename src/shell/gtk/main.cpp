#include "platform/standard_streams.h"
#include "shell/gtk/gtk_shell.h"

int main() {
  // First: the display's and the bus's sockets must not land on a closed 0, 1 or 2.
  (void)quorvel::open_standard_streams();
  return quorvel::run_gtk_application();
}
