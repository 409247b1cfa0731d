// Callback values that views hand to the main window.

/** What `SendingView` reports after a change to its coffer. */
export type SendingOutcome = null | { kind: 'renamed' } | { kind: 'new-link'; id: string } | { kind: 'removed' };

/** What the ⋯ menu of a sent coffer picks. */
export type CofferWord = 'rename' | 'new-link' | 'show-files' | 'stop' | 'start' | 'remove';

/** Which dialog of a sent coffer is open. */
export type CofferAsk = 'rename' | 'new-link' | 'remove';

/** One entry of a ⋯ menu: the word it picks, its label and an optional hint under it. */
export interface MenuItem<W> {
  word: W;
  label: string;
  hint?: string;
  danger?: boolean;
}
