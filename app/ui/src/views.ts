// Callback values that views hand to the main window.

/** What `SendingView` reports after a change to its coffer. */
export type SendingOutcome = null | { kind: 'renamed' } | { kind: 'new-link'; id: string } | { kind: 'removed' };
