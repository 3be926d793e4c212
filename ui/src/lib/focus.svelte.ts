// Keyboard focus across a command that disables its own button.

/**
 * A focused button that turns disabled drops the focus to the body (the browser's
 * focus fix-up). Called while a component initialises: when `busy` turns true, the
 * focused element inside `container` is noted; when `busy` turns false again, the
 * focus returns to it, unless the operator has moved the focus elsewhere meanwhile.
 */
export function keepFocusWhileBusy(busy: () => boolean, container: () => HTMLElement | undefined): void {
  let refocus: HTMLElement | null = null;
  // Before the DOM update that disables the button, while it still holds the focus.
  $effect.pre(() => {
    if (!busy()) return;
    const active = document.activeElement;
    if (active instanceof HTMLElement && container()?.contains(active)) refocus = active;
  });
  $effect(() => {
    if (busy() || !refocus) return;
    const target = refocus;
    refocus = null;
    const active = document.activeElement;
    if ((active === null || active === document.body) && target.isConnected) target.focus();
  });
}
