// Identifiers for gradients and masks of drawn icons, so several on one page never share one.
const letters = 'abcdefghijklmnopqrstuvwxyz0123456789';

export function drawnId(prefix: string): string {
  let id = prefix;
  for (let i = 0; i < 7; i++) id += letters[Math.floor(Math.random() * letters.length)];
  return id;
}
