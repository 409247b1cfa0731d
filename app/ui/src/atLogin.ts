// The start-at-login box of the quit confirmation and the about window: it
// shows what the program holds, follows the tray's changes, and after every
// click asks again so the box never shows a state the program does not have.

import { errorText, listenEvent } from './bridge';
import { setStartAtLogin, startAtLogin } from './commands';

export interface AtLoginBox {
  /** The box was clicked: store its new state, then show what the program holds. */
  change(box: HTMLInputElement): Promise<void>;
  /** Ends the following; the window goes away. */
  release(): void;
}

/**
 * Starts following the state. `show` gets each known state; `fail` gets the
 * sentence of a failed change, null when a change begins, and, when
 * `failOnOpen` is set, the first answer's failure.
 */
export function followAtLogin(
  show: (on: boolean) => void,
  fail: (text: string | null) => void,
  failOnOpen: boolean,
): AtLoginBox {
  let known: boolean | null = null;
  const ask = async (first = false) => {
    try {
      known = (await startAtLogin()).on;
      show(known);
    } catch (failure) {
      if (first && failOnOpen) fail(errorText(failure));
    }
  };
  ask(true);
  let gone = false;
  let release: (() => void) | null = null;
  listenEvent('start-at-login-changed', () => ask()).then(
    (done) => (gone ? done() : (release = done)),
    () => {},
  );
  return {
    async change(box) {
      fail(null);
      try {
        await setStartAtLogin(box.checked);
      } catch (failure) {
        fail(errorText(failure));
      }
      await ask();
      // An unchanged answer would leave the user's click on the box.
      if (known !== null) box.checked = known;
    },
    release() {
      gone = true;
      release?.();
    },
  };
}
