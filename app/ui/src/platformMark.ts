// The small windows ask `app_state` once more and mark the root with its platform.
import { appState } from './commands';
import type { Platform } from './types';

/** Resolves to the platform once marked, or null when the program did not say. */
export function markPlatform(): Promise<Platform | null> {
  return appState().then(
    (reply) => {
      if (!reply?.platform) return null;
      document.documentElement.dataset.platform = reply.platform;
      return reply.platform;
    },
    () => null,
  );
}
