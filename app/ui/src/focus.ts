// Focus for the element a dialog or form marks as first: taken when it is
// shown, unless the user's focus is already somewhere else on the page.

export function focusWhenFree(element: HTMLElement): void {
  const active = document.activeElement;
  if (!active || active === document.body) element.focus();
}
