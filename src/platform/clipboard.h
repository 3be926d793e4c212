#pragma once
// Copying text to the system clipboard with the platform's tool (pbcopy on macOS;
// wl-copy or xclip on Linux).
