// @ts-check
// A stand-in for the shell's side of the bridge: the "lumbrel" message handler
// and the calls into the page's `__lumbrelShell`. Self-contained, so the same
// function can be installed in jsdom by the unit tests and, as source text, in
// Chromium by the screenshot script.

/**
 * @typedef {{ replies?: Record<string, unknown>, errors?: Record<string, unknown>, version?: string | null }} Scenario
 * @typedef {(cmd: string, args: Record<string, any>) => unknown} Responder
 */

/**
 * Installs the mock on `win`. `respond` may return a value, a promise, or
 * throw; when it returns undefined the scenario's data answers.
 * @param {any} win
 * @param {Scenario} scenario
 * @param {Responder} [respond]
 */
export function installMockShell(win, scenario, respond) {
  /** @type {{ cmd: string, args: Record<string, any> }[]} */
  const calls = [];
  /** @type {Map<number, string>} */
  const listeners = new Map();
  let nextListener = 1;

  /** @param {string} cmd @param {Record<string, any>} args */
  function builtIn(cmd, args) {
    switch (cmd) {
      case 'plugin:event|listen':
        listeners.set(nextListener, args.event);
        return nextListener++;
      case 'plugin:event|unlisten':
        listeners.delete(args.eventId);
        return null;
      case 'plugin:app|version':
        if (scenario.version === null) throw new Error('no version');
        return scenario.version ?? '0.2.0';
      case 'plugin:window|close':
        return null;
      default:
        throw new Error(`${cmd} not allowed`);
    }
  }

  /** @param {string} cmd @param {Record<string, any>} args */
  async function answer(cmd, args) {
    const custom = respond ? await respond(cmd, args) : undefined;
    if (custom !== undefined) return custom;
    if (cmd.startsWith('plugin:')) return builtIn(cmd, args);
    if (scenario.errors && cmd in scenario.errors) throw scenario.errors[cmd];
    if (scenario.replies && cmd in scenario.replies) return scenario.replies[cmd];
    return null;
  }

  win.webkit = {
    messageHandlers: {
      lumbrel: {
        /** @param {string} text */
        async postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          const value = await answer(cmd, args);
          return JSON.stringify(value ?? null);
        },
      },
    },
  };

  return {
    calls,
    /** The names of the events someone listens to now. */
    listening: () => [...listeners.values()],
    /** Emits an event to every listener of that name. @param {string} event @param {unknown} [payload] */
    emit(event, payload = null) {
      for (const [listener, name] of [...listeners]) {
        if (name === event) win.__lumbrelShell?.({ kind: 'event', listener, event, payload });
      }
    },
    /** Sends a message on a channel. @param {number} channel @param {unknown} message */
    channel(channel, message) {
      win.__lumbrelShell?.({ kind: 'channel', channel, message });
    },
    /** @param {unknown} drop */
    drop(drop) {
      win.__lumbrelShell?.({ kind: 'drop', drop });
    },
  };
}
