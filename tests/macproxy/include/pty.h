// macOS has no <pty.h> (openpty is in <util.h>): in code the Mac compiles, it is an error.
#error "<pty.h> exists on Linux only"
